#include "admin/gate.h"

#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"
#include "reply/send.h"

namespace quaylock::admin {
namespace {

// host[:port] of an Origin value such as "https://a.example:8443"; nullopt
// for "null" and anything without a scheme.
std::optional<std::string_view> originHost(std::string_view origin, std::string_view* scheme) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  *scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (rest.empty()) return std::nullopt;
  return rest;
}

// host[:port] without the scheme's default port, so "a:80" and "a" agree.
std::string_view withoutDefaultPort(std::string_view host_port, std::string_view scheme) {
  std::string_view suffix = equalsIgnoreCase(scheme, "https") ? ":443" : ":80";
  if (host_port.ends_with(suffix)) host_port.remove_suffix(suffix.size());
  return host_port;
}

}  // namespace

std::string sessionId(const http::Request& request) {
  return request.cookie(kSessionCookie).value_or(std::string());
}

std::optional<SessionInfo> admittedSession(const Config& config, SessionStore& sessions,
                                           const store::Store& policy,
                                           const http::Request& request) {
  if (!config.authRequired()) return SessionInfo{};
  return sessions.lookup(sessionId(request), *policy.snapshot());
}

namespace {

boost::asio::awaitable<void> gated(const Config& config, SessionStore& sessions,
                                   const store::Store& policy, const GatedHandler& handler,
                                   const http::Request& request, http::Response& response) {
  std::optional<SessionInfo> caller = admittedSession(config, sessions, policy, request);
  if (caller) {
    co_await handler(request, response, *caller);
    co_return;
  }
  if (request.path().starts_with("/api/")) {
    writeUnauthorized(response);
    co_return;
  }
  response.setHeader("Location", "/login");
  response.setStatus(303);
}

}  // namespace

http::Handler requireSession(const Config& config, SessionStore& sessions,
                             const store::Store& policy, GatedHandler handler) {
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

bool isCrossOriginWrite(const http::Request& request) {
  std::string_view method = request.method();
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
  return isCrossOrigin(request);
}

bool isCrossOrigin(const http::Request& request) {
  if (std::optional<std::string_view> site = request.header("Sec-Fetch-Site")) {
    std::string_view v = utf8::trimSpace(*site);
    return !equalsIgnoreCase(v, "same-origin") && !equalsIgnoreCase(v, "none");
  }
  std::optional<std::string_view> origin = request.header("Origin");
  if (!origin) return false;
  std::string_view scheme;
  std::optional<std::string_view> from = originHost(utf8::trimSpace(*origin), &scheme);
  if (!from) return true;
  std::string_view host = utf8::trimSpace(request.header("Host").value_or(std::string_view()));
  return !equalsIgnoreCase(withoutDefaultPort(*from, scheme), withoutDefaultPort(host, scheme));
}

}  // namespace quaylock::admin
