/*
 * Decides from a request's headers, path and method whether it may reach a console handler.
 * consoleHostOnly() and postOnly() wrap a handler and either run it or answer in its place. The
 * functions named refused... write the answer themselves and return true, after which the caller
 * must not go on to handle the request. refusedChange() looks at the origin before the method, so
 * a cross-origin request with a wrong method gets the 403.
 */
#include "admin/console_guard.h"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "addr/ip.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "reply/send.h"
#include "reply/texts.h"

namespace quaylock::admin {
namespace {

constexpr std::string_view kCrossOriginRefused = "cross-origin request refused";

// ":" and digits, or nothing.
bool portOrNothing(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Walks a comma-separated list such as "GET, POST": compares "GET", drops it with its comma and
// blanks, then compares "POST". The match is exact, including case.
bool methodIn(std::string_view method, std::string_view allow) {
  for (;;) {
    const size_t comma = allow.find(',');
    if (allow.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) return false;
    allow.remove_prefix(comma + 1);
    while (allow.starts_with(' ')) allow.remove_prefix(1);
  }
}

// host[:port] of an Origin value such as "https://a.example:8443"; nullopt
// for "null" and anything without a scheme.
std::optional<std::string_view> originHost(std::string_view origin, std::string_view* scheme) {
  size_t sep = origin.find("://");
  // "null" has no separator and "://a" has no scheme; in both cases `scheme` is left untouched.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  *scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (rest.empty()) return std::nullopt;
  return rest;
}

// host[:port] without the scheme's default port, so "a:80" and "a" agree.
std::string_view withoutDefaultPort(std::string_view host_port, std::string_view scheme) {
  // Any scheme but https is treated as http. The colon belongs to the suffix, so "a:8443" is not
  // mistaken for a name ending in the default port 443.
  std::string_view suffix = equalsIgnoreCase(scheme, "https") ? ":443" : ":80";
  if (host_port.ends_with(suffix)) host_port.remove_suffix(suffix.size());
  return host_port;
}

// The wrappers below are plain functions, not coroutines, yet must return an awaitable; this one
// has nothing left to do.
boost::asio::awaitable<void> answered() { co_return; }

}  // namespace

// A page opened under some other DNS name sends that name as Host even when it resolves to this
// server, so a name has to be listed. Address literals and "localhost" pass without being listed.
bool isConsoleHost(std::string_view host, std::span<const std::string> listed) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view v6 = host.substr(1, close - 1);
    return v6.find(':') != std::string_view::npos && addr::parseIP(v6) &&
           portOrNothing(host.substr(close + 1));
  }
  const size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !portOrNothing(host.substr(colon))) return false;
  // "localhost." with the root dot names the same host as "localhost".
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  if (addr::parseIP(name) || equalsIgnoreCase(name, "localhost")) return true;
  for (const std::string& n : listed) {
    if (equalsIgnoreCase(name, n)) return true;
  }
  return false;
}

http::Handler consoleHostOnly(const Config& config, http::Handler handler) {
  // Settled once, when the routes are built: with sign-in required the handler is returned
  // unwrapped.
  if (config.authRequired()) return handler;
  // `config` is held by reference and must outlive the returned handler.
  return [&config, handler = std::move(handler)](const http::Request& request,
                                                 http::Response& response) {
    // A request without a Host header counts as an empty name and is refused.
    if (isConsoleHost(request.header("Host").value_or(std::string_view()), config.console_hosts)) {
      return handler(request, response);
    }
    if (request.path().starts_with("/api/")) {
      reply::sendError(response, reply::kConsoleHostRefused, 403);
    } else {
      reply::sendPlain(response, 403, reply::kConsoleHostRefused);
    }
    return answered();
  };
}

bool isCrossOrigin(const http::Request& request) {
  // When the browser sends this header it decides alone and Origin is not looked at. "none" marks
  // a request the user started directly, such as a typed address; "same-site" still counts as
  // cross-origin.
  if (std::optional<std::string_view> site = request.header("Sec-Fetch-Site")) {
    std::string_view v = utf8::trimSpace(*site);
    return !equalsIgnoreCase(v, "same-origin") && !equalsIgnoreCase(v, "none");
  }
  std::optional<std::string_view> origin = request.header("Origin");
  // With neither header there is no sign of another page; command-line clients usually send
  // neither.
  if (!origin) return false;
  std::string_view scheme;
  std::optional<std::string_view> from = originHost(utf8::trimSpace(*origin), &scheme);
  // An Origin of "null", or one that cannot be split, names no host to compare and counts as
  // foreign.
  if (!from) return true;
  std::string_view host = utf8::trimSpace(request.header("Host").value_or(std::string_view()));
  return !equalsIgnoreCase(withoutDefaultPort(*from, scheme), withoutDefaultPort(host, scheme));
}

bool isCrossOriginWrite(const http::Request& request) {
  std::string_view method = request.method();
  // These methods are let through whatever their origin, so a handler behind this check must not
  // change anything on them.
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
  return isCrossOrigin(request);
}

bool refusedCrossOriginWrite(const http::Request& request, http::Response& response) {
  if (!isCrossOriginWrite(request)) return false;
  reply::sendError(response, kCrossOriginRefused, 403);
  return true;
}

bool refusedChange(const http::Request& request, http::Response& response, std::string_view allow) {
  if (isCrossOrigin(request)) {
    reply::sendError(response, kCrossOriginRefused, 403);
    return true;
  }
  return refusedMethod(request, response, allow);
}

bool refusedMethod(const http::Request& request, http::Response& response, std::string_view allow) {
  if (!methodIn(request.method(), allow)) {
    reply::sendMethodNotAllowed(response);
    response.setHeader("Allow", allow);
    return true;
  }
  return false;
}

http::Handler postOnly(http::Handler handler) {
  return [handler = std::move(handler)](const http::Request& request, http::Response& response) {
    if (refusedChange(request, response, "POST")) return answered();
    return handler(request, response);
  };
}

}  // namespace quaylock::admin
