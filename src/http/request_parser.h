// Incremental parsing of one request into buffers the connection keeps from
// request to request, so that a request costs no allocation once they have
// grown to size.
//
// Framing is RFC 9112's, without the leniencies that let a proxy in front
// and this server disagree on where a request ends: a Transfer-Encoding
// other than exactly "chunked", a Transfer-Encoding with a Content-Length,
// an HTTP/1.1 request without Host, a second Host, and a folded header line
// are all refused.
#ifndef QUAYLOCK_HTTP_REQUEST_PARSER_H_
#define QUAYLOCK_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

  // Clears `data` and fills it as the request comes in.
  explicit RequestParser(RequestData& data);

  // Parses the request's bytes: `input` is what the last call left
  // unconsumed followed by what has arrived since. Answers how many bytes
  // were consumed; need_more until the request is complete. Bytes the
  // parser has already looked at are not looked at again until more have
  // arrived behind them.
  std::size_t parse(boost::asio::const_buffer input, error_code& ec);

 private:
  RequestData::Span keep(std::string_view s);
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
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, sv body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  RequestData& data_;
  // The end of the bytes the current parse() call looks at.
  const char* input_end_ = nullptr;
  // parse() waits until its input is longer than this.
  std::size_t held_ = 0;
  bool host_seen_ = false;
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_REQUEST_PARSER_H_
