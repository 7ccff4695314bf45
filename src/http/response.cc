/*
 * Keeps a reply's headers as a list searched by name without regard to case, and recycles the
 * field strings between replies: reset() moves them aside, and addHeader() takes them back before
 * it makes new ones.
 */
#include "http/response.h"

#include "http/ascii.h"

namespace quaylock::http {

void Response::setHeader(std::string_view name, std::string_view value) {
  auto it = headers_.begin();
  while (it != headers_.end() && !equalsIgnoreCase(it->name, name)) ++it;
  if (it == headers_.end()) {
    addHeader(name, value);
    return;
  }
  it->value.assign(value);
  // Values added earlier under the same name go: one value remains.
  for (auto next = it + 1; next != headers_.end();) {
    // erase() returns the field that slid into the gap, so that one is checked as well.
    next = equalsIgnoreCase(next->name, name) ? headers_.erase(next) : next + 1;
  }
}

void Response::addHeader(std::string_view name, std::string_view value) {
  if (spare_.empty()) {
    headers_.push_back({std::string(name), std::string(value)});
    return;
  }
  Field& f = headers_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  f.name.assign(name);
  f.value.assign(value);
}

const std::string* Response::header(std::string_view name) const {
  for (const Field& f : headers_) {
    if (equalsIgnoreCase(f.name, name)) return &f.value;
  }
  return nullptr;
}

void Response::reset() {
  status_ = 200;
  for (Field& f : headers_) spare_.push_back(std::move(f));
  headers_.clear();
  body_.clear();
  shared_body_.reset();
  close_ = false;
}

// setHeader() replaces an earlier Content-Type, but other headers already on the response stay.
// mutableBody() drops a shared body first, or body() would go on answering with it.
void setPlainText(Response& response, int status, std::string_view message) {
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setStatus(status);
  std::string& body = response.mutableBody();
  body.assign(message);
  body.push_back('\n');
}

}  // namespace quaylock::http
