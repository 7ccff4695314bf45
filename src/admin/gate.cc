/*
 * Admits requests to handlers that need a session and turns the rest away. requireSession wraps a
 * handler so that each request goes through gated, which looks the session up, tries the shared
 * copy once if that fails, and passes the session found on to the handler.
 */
#include "admin/gate.h"

#include <optional>
#include <string>

#include "reply/send.h"

namespace quaylock::admin {

std::string sessionId(const http::Request& request) {
  return request.cookie(kSessionCookie).value_or(std::string());
}

std::optional<SessionInfo> admittedSession(const Config& config, SessionStore& sessions,
                                           const store::Store& policy,
                                           const http::Request& request) {
  // Without sign-in every request is admitted, with a default SessionInfo.
  if (!config.authRequired()) return SessionInfo{};
  return sessions.lookup(sessionId(request), *policy.snapshot());
}

namespace {

boost::asio::awaitable<void> gated(const Config& config, SessionStore& sessions,
                                   const store::Store& policy, const GatedHandler& handler,
                                   const http::Request& request, http::Response& response) {
  std::optional<SessionInfo> caller = admittedSession(config, sessions, policy, request);
  // A session made on another instance a moment ago may not have reached
  // this one yet: one read of the shared copy before refusing.
  if (!caller && config.authRequired()) {
    std::string id = sessionId(request);
    const bool found = co_await sessions.fetch(std::move(id));
    // The fetch only brings the session here; the lookup is repeated so that it is still tested
    // against the current policy.
    if (found) caller = admittedSession(config, sessions, policy, request);
  }
  if (caller) {
    co_await handler(request, response, *caller);
    co_return;
  }
  if (request.path().starts_with("/api/")) {
    writeUnauthorized(response);
    co_return;
  }
  response.setHeader("Location", "/login");
  // 303 makes the browser load the sign-in page with GET, whatever the method was.
  response.setStatus(303);
}

}  // namespace

http::Handler requireSession(const Config& config, SessionStore& sessions,
                             const store::Store& policy, GatedHandler handler) {
  // The three references must outlive this handler, and the handler itself must live until the
  // coroutine ends, since gated takes the wrapped one by reference.
  return [&config, &sessions, &policy, handler = std::move(handler)](const http::Request& request,
                                                                     http::Response& response) {
    return gated(config, sessions, policy, handler, request, response);
  };
}

void writeUnauthorized(http::Response& response) {
  reply::sendJSON(response, 401, R"({"error":"Unauthorized","login":true,"ok":false})");
}

void writeJSONForbidden(http::Response& response, std::string_view message) {
  reply::sendError(response, message, 403);
}

}  // namespace quaylock::admin
