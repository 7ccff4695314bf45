// A parsed HTTP/1.1 request as handlers see it. Holds views into the
// connection's buffers: valid only while the handler runs.
#ifndef QUAYLOCK_HTTP_REQUEST_H_
#define QUAYLOCK_HTTP_REQUEST_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/headers.h"

namespace quaylock::http {

// A request target's path: before "?", without the "scheme://authority" of
// the absolute form, not decoded.
std::string_view targetPath(std::string_view target);

class Request final : public HeaderLookup {
 public:
  using Field = HeaderField;

  Request() = default;

  std::string_view method() const { return method_; }
  // The request target as received: path and query.
  std::string_view target() const { return target_; }
  // The target before "?", not decoded.
  std::string_view path() const { return targetPath(target_); }
  // The target after the first "?", or empty.
  std::string_view rawQuery() const;
  bool hasQuery() const;

  // First value of a query parameter, decoded as HTML forms do ("+" is a
  // space, percent escapes decoded); nullopt when the parameter is absent.
  std::optional<std::string> queryValue(std::string_view name) const;

  // First value of a header; names compare without regard to case.
  std::optional<std::string_view> header(std::string_view name) const override;
  std::span<const HeaderField> headerFields() const override { return fields_; }

  // Value of the first cookie with this name, from the Cookie headers.
  std::optional<std::string> cookie(std::string_view name) const;

  std::string_view body() const { return body_; }

  // The network peer as "a.b.c.d:port" or "[v6]:port"; an IPv4 peer on a
  // dual-stack socket is reported as plain IPv4.
  std::string_view remoteAddr() const { return remote_addr_; }

  // Cancelled once the client has gone away (closed or reset its side).
  const Context& context() const { return context_; }

  // Building (used by the server and by tests).
  void setMethod(std::string_view m) { method_ = m; }
  void setTarget(std::string_view t) { target_ = t; }
  void addHeader(std::string_view name, std::string_view value) {
    fields_.push_back({name, value});
  }
  void clearHeaders() { fields_.clear(); }
  void setBody(std::string_view b) { body_ = b; }
  void setRemoteAddr(std::string_view r) { remote_addr_ = r; }
  void setContext(Context c) { context_ = std::move(c); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::string_view method_;
  std::string_view target_;
  std::vector<Field> fields_;
  std::string_view body_;
  std::string_view remote_addr_;
  Context context_;
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_REQUEST_H_
