#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <functional>

#include "http/ascii.h"

namespace quaylock::http {
namespace {

using boost::beast::http::error;
using boost::beast::http::field;

// Whether a Transfer-Encoding value is the chunked coding alone. Any other
// coding, before or after it, would leave the body's end to whoever
// understands that coding: a request is read in one way only. (Beast hands
// the value over without the white space around it.)
bool onlyChunked(std::string_view value) { return equalsIgnoreCase(value, "chunked"); }

// Gives `s` room for `n` bytes, and no more: reserve() on a string that has
// grown already may double it instead.
void growExactly(std::string& s, size_t n) {
  std::string bigger;
  bigger.reserve(n);
  bigger.append(s);
  s.swap(bigger);
}

}  // namespace

void RequestData::clear() {
  arena.clear();
  method = {};
  target = {};
  fields.clear();
  body.clear();
  version = 11;
  expect_continue = false;
}

void RequestData::exposeTo(Request& request) const {
  request.setMethod(text(method));
  request.setTarget(text(target));
  request.clearHeaders();
  for (const FieldSpans& f : fields) request.addHeader(text(f.name), text(f.value));
  request.setBody(body);
}

RequestParser::RequestParser(RequestData& data) : data_(data) { data_.clear(); }

std::size_t RequestParser::parse(boost::asio::const_buffer input, error_code& ec) {
  // Beast expects every call to bring bytes it has not seen: handed the
  // same rest again, or a last chunk shorter than "0\r\n\r\n", it misreads
  // its own state (a debug build aborts).
  if (input.size() <= held_) {
    ec = error::need_more;
    return 0;
  }
  input_end_ = static_cast<const char*>(input.data()) + input.size();
  held_ = 0;
  std::size_t used = 0;
  if (!is_header_done()) {
    used = parseHead(input, ec);
    // What follows the head in the same bytes is parsed at once when eager.
    if (!ec && is_header_done() && !is_done() && eager() && used < input.size()) {
      used += parseBody(input + used, ec);
    }
  } else {
    used = parseBody(input, ec);
  }
  if (ec == error::need_more) {
    held_ = input.size() - used;
    // A rest of a chunked body shorter than that cannot complete it anyway.
    if (is_header_done() && chunked()) held_ = std::max<std::size_t>(held_, 4);
  }
  return used;
}

// The head alone, so that its end is known: Beast counts its limit from
// wherever a call begins, which lets a head split over reads grow past it.
std::size_t RequestParser::parseHead(boost::asio::const_buffer input, error_code& ec) {
  const bool was_eager = eager();
  eager(false);
  const std::size_t used = put(input, ec);
  eager(was_eager);
  head_bytes_ += used;
  if (is_header_done()) {
    if (!ec && head_bytes_ > head_limit_) ec = error::header_limit;
  } else if (ec == error::need_more && head_bytes_ + (input.size() - used) > head_limit_) {
    ec = error::header_limit;  // what has come of the head is too long already
  }
  return used;
}

// Beast looks for the end of a chunk line or of the trailer without a
// limit: both are held to the header limit here, counted from where they
// begin, so that a split and a whole input fare alike.
std::size_t RequestParser::parseBody(boost::asio::const_buffer input, error_code& ec) {
  const char* begin = static_cast<const char*>(input.data());
  line_from_ = begin;
  const std::size_t used = put(input, ec);
  if (!chunked()) return used;
  if (ec == error::need_more) {
    if (lineTooLong(begin + input.size())) ec = error::header_limit;
  } else if (!ec && is_done() && lineTooLong(begin + used)) {
    ec = error::header_limit;
  }
  return used;
}

// Beast unfolds a folded line itself: the value is then either copied into
// a buffer of its own or, after an empty first line, taken from the next
// line. Either way it does not follow its name's colon on the same line.
bool RequestParser::folded(sv name, sv value) const {
  const char* p = name.data() + name.size() + 1;
  const char* v = value.data();
  if (v == p + 1 && *p == ' ') return false;  // "Name: value", nearly every line
  const std::less<const char*> before;
  if (before(v, p) || !before(v, input_end_)) return true;
  for (; p != v; ++p) {
    if (*p != ' ' && *p != '\t') return true;
  }
  return false;
}

// Offsets rather than views: the arena may move while it grows.
RequestData::Span RequestParser::keep(std::string_view s) {
  RequestData::Span span{static_cast<uint32_t>(data_.arena.size()),
                         static_cast<uint32_t>(s.size())};
  data_.arena.append(s);
  return span;
}

void RequestParser::on_request_impl(boost::beast::http::verb, sv method_str, sv target, int version,
                                    error_code&) {
  data_.method = keep(method_str);
  data_.target = keep(target);
  data_.version = version;
}

void RequestParser::on_field_impl(field name, sv name_string, sv value, error_code& ec) {
  if (folded(name_string, value)) {
    ec = error::bad_field;
    return;
  }
  if (is_header_done()) {
    // A trailer field: never a header. A Host there would be a second one.
    if (name == field::host) ec = error::bad_value;
    return;
  }
  switch (name) {
    case field::host:
      if (host_seen_) {
        ec = error::bad_value;
        return;
      }
      host_seen_ = true;
      break;
    case field::transfer_encoding:
      if (!onlyChunked(value)) {
        ec = error::bad_transfer_encoding;
        return;
      }
      break;
    case field::expect:
      if (equalsIgnoreCase(value, "100-continue")) data_.expect_continue = true;
      break;
    default:
      break;
  }
  data_.fields.push_back({keep(name_string), keep(value)});
}

void RequestParser::on_header_impl(error_code& ec) {
  if (data_.version >= 11 && !host_seen_) {
    ec = error::bad_value;
    return;
  }
  const boost::optional<std::uint64_t> length = content_length();
  // A head that announces no body needs no limit (most requests: GET).
  if (limit_ != nullptr && (chunked() || (length && *length > 0))) {
    const std::uint64_t most =
        std::min(max_body_, (*limit_)(data_.text(data_.method), data_.text(data_.target)));
    if (chunked() ? most == 0 : (length && *length > most)) {
      ec = error::body_limit;
      return;
    }
    basic_parser::body_limit(most);
    body_most_ = most;
  }
  // The whole length is taken now, before the body is asked for: a body
  // that would not fit is refused from the head. (Beast has refused
  // lengths above the body limit already.)
  if (length && !reservation_.grow(static_cast<size_t>(*length))) {
    memory_refused_ = true;
    ec = error::body_limit;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  if (content_length && *content_length > data_.body.capacity()) {
    growExactly(data_.body, static_cast<size_t>(*content_length));
  }
}

std::size_t RequestParser::on_body_impl(sv body, error_code&) {
  data_.body.append(body);
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, sv extensions, error_code& ec) {
  if (lineTooLong(extensions.data() + extensions.size() + 2)) {
    ec = error::header_limit;
    return;
  }
  // The body's buffer grows as a string grows, to twice its size, and what
  // it holds is counted, not just its bytes. Where twice does not fit, it
  // grows by what still does: never again by a chunk's few bytes at a time.
  const size_t needed = data_.body.size() + static_cast<size_t>(size);
  const size_t capacity = data_.body.capacity();
  if (needed <= capacity) return;
  const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(
      std::max(needed, 2 * capacity), std::max<std::uint64_t>(needed, body_most_)));
  const size_t held = reservation_.held();
  size_t grown = std::max(held, needed);
  if (wanted > held) {
    const size_t least = needed > held ? needed - held : 0;
    const size_t got = reservation_.growUpTo(least, wanted - held);
    if (got < least) {
      memory_refused_ = true;
      ec = error::body_limit;
      return;
    }
    grown = std::max(held + got, needed);
  }
  growExactly(data_.body, grown);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, sv body, error_code&) {
  data_.body.append(body);
  // The next chunk line begins after this chunk's data.
  if (body.size() == remain) line_from_ = body.data() + body.size();
  return body.size();
}

}  // namespace quaylock::http
