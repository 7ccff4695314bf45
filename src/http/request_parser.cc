#include "http/request_parser.h"

#include <algorithm>

#include "http/ascii.h"

namespace quaylock::http {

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

void RequestParser::on_field_impl(boost::beast::http::field name, sv name_string, sv value,
                                  error_code&) {
  data_.fields.push_back({keep(name_string), keep(value)});
  if (name == boost::beast::http::field::expect && equalsIgnoreCase(value, "100-continue")) {
    data_.expect_continue = true;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  // The parser has already refused lengths above the limit.
  if (content_length) data_.body.reserve(static_cast<size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(sv body, error_code&) {
  data_.body.append(body);
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv body, error_code&) {
  data_.body.append(body);
  return body.size();
}

}  // namespace quaylock::http
