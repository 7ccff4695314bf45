// Incremental parsing of one request into buffers the connection keeps from
// request to request, so that a request costs no allocation once they have
// grown to size.
//
// Framing is RFC 9112's, without the leniencies that let a proxy in front
// and this server disagree on where a request ends: a Transfer-Encoding
// other than exactly "chunked", a Transfer-Encoding with a Content-Length,
// an HTTP/1.1 request without Host, a second Host, and a folded header line
// are all refused. Fields in a chunked body's trailer are checked as header
// fields are, then dropped: they never become headers.
//
// The header limit counts the whole head, from the request line to its empty
// line, however its bytes arrive; the trailer and every chunk line are held
// to it too. The body limit may be decided from the head (see limitBody).
#ifndef QUAYLOCK_HTTP_REQUEST_PARSER_H_
#define QUAYLOCK_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_memory.h"
#include "http/request.h"

namespace quaylock::http {

// What the parser found; text lives in `arena` (method, target, header
// fields) and `body`.
struct RequestData {
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  struct FieldSpans {
    Span name;
    Span value;
  };

  std::string arena;
  Span method;
  Span target;
  std::vector<FieldSpans> fields;
  std::string body;
  int version = 11;
  bool expect_continue = false;

  void clear();
  std::string_view text(Span s) const { return {arena.data() + s.offset, s.size}; }
  // Points `request`'s method, target, headers and body at this data.
  void exposeTo(Request& request) const;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using sv = boost::beast::string_view;  // Beast's own view type

  // The most body bytes a request with this method and target may bring;
  // 0: none at all (a Content-Length above 0 or a chunked body is refused).
  using BodyLimit = std::function<uint64_t(std::string_view method, std::string_view target)>;

  // Clears `data` and fills it as the request comes in.
  explicit RequestParser(RequestData& data);

  // Once the head of a request with a body is complete, before any byte of
  // the body is read, asks `limit` for the body's limit (never above
  // body_limit()): a body that announces more is refused with body_limit,
  // and a chunked one is held to it as it comes. `limit` must outlive the
  // parser; null: body_limit() alone.
  void limitBody(const BodyLimit* limit) { limit_ = limit; }
  // Takes the memory the body is held in from `memory` (the whole
  // Content-Length once the head is in, a chunked body's buffer as it grows)
  // and gives it back when the parser goes. A body that finds no room is refused
  // with body_limit, and memoryRefused() says so.
  void chargeBody(BodyMemory* memory, bool exempt) { reservation_.bind(memory, exempt); }
  bool memoryRefused() const { return memory_refused_; }

  // As Beast's, remembered here: the parser holds the head, chunk lines and
  // the trailer to the header limit itself.
  void header_limit(std::uint32_t v) {
    head_limit_ = v;
    basic_parser::header_limit(v);
  }
  void body_limit(std::uint64_t v) {
    max_body_ = body_most_ = v;
    basic_parser::body_limit(v);
  }

  // Parses the request's bytes: `input` is what the last call left
  // unconsumed followed by what has arrived since. Answers how many bytes
  // were consumed; need_more until the request is complete. Bytes the
  // parser has already looked at are not looked at again until more have
  // arrived behind them.
  std::size_t parse(boost::asio::const_buffer input, error_code& ec);

 private:
  RequestData::Span keep(std::string_view s);
  std::size_t parseHead(boost::asio::const_buffer input, error_code& ec);
  std::size_t parseBody(boost::asio::const_buffer input, error_code& ec);
  // Whether a chunk line or the trailer that ends at `end` is longer than
  // the header limit.
  bool lineTooLong(const char* end) const {
    return static_cast<std::size_t>(end - line_from_) > head_limit_;
  }
  // Whether a header line was folded onto the previous one.
  bool folded(sv name, sv value) const;

  void on_request_impl(boost::beast::http::verb method, sv method_str, sv target, int version,
                       error_code& ec) override;
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, sv name_string, sv value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  std::size_t on_body_impl(sv body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, sv extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, sv body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  RequestData& data_;
  // The end of the bytes the current parse() call looks at.
  const char* input_end_ = nullptr;
  // parse() waits until its input is longer than this.
  std::size_t held_ = 0;
  // Bytes of the head consumed so far, and where the chunk line (or the
  // trailer) being parsed begins: at the end of the last chunk's data, or
  // at the start of the input when that came in a call before.
  std::size_t head_bytes_ = 0;
  const char* line_from_ = nullptr;
  std::uint32_t head_limit_ = 8192;  // Beast's defaults
  std::uint64_t max_body_ = 1024 * 1024;
  std::uint64_t body_most_ = 1024 * 1024;  // this request's limit
  bool host_seen_ = false;
  const BodyLimit* limit_ = nullptr;
  BodyReservation reservation_;
  bool memory_refused_ = false;
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_REQUEST_PARSER_H_
