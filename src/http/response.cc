#include "http/response.h"

#include "http/ascii.h"

namespace quaylock::http {

void Response::setHeader(std::string_view name, std::string value) {
  auto it = headers_.begin();
  while (it != headers_.end() && !equalsIgnoreCase(it->name, name)) ++it;
  if (it == headers_.end()) {
    headers_.push_back({std::string(name), std::move(value)});
    return;
  }
  it->value = std::move(value);
  // Values added earlier under the same name go: one value remains.
  for (auto next = it + 1; next != headers_.end();) {
    next = equalsIgnoreCase(next->name, name) ? headers_.erase(next) : next + 1;
  }
}

void Response::addHeader(std::string_view name, std::string value) {
  headers_.push_back({std::string(name), std::move(value)});
}

const std::string* Response::header(std::string_view name) const {
  for (const Field& f : headers_) {
    if (equalsIgnoreCase(f.name, name)) return &f.value;
  }
  return nullptr;
}

void Response::reset() {
  status_ = 200;
  headers_.clear();
  body_.clear();
  close_ = false;
}

void setPlainText(Response& response, int status, std::string_view message) {
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setStatus(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  response.setBody(std::move(body));
}

}  // namespace quaylock::http
