#include "admin/console_guard.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "addr/ip.h"
#include "admin/gate.h"
#include "base/ascii.h"
#include "reply/send.h"
#include "reply/texts.h"

namespace quaylock::admin {
namespace {

// ":" and digits, or nothing.
bool portOrNothing(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool methodIn(std::string_view method, std::string_view allow) {
  for (;;) {
    const size_t comma = allow.find(',');
    if (allow.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) return false;
    allow.remove_prefix(comma + 1);
    while (allow.starts_with(' ')) allow.remove_prefix(1);
  }
}

boost::asio::awaitable<void> answered() { co_return; }

}  // namespace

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
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  if (addr::parseIP(name) || equalsIgnoreCase(name, "localhost")) return true;
  for (const std::string& n : listed) {
    if (equalsIgnoreCase(name, n)) return true;
  }
  return false;
}

http::Handler consoleHostOnly(const Config& config, http::Handler handler) {
  if (config.authRequired()) return handler;
  return [&config, handler = std::move(handler)](const http::Request& request,
                                                 http::Response& response) {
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

bool refusedChange(const http::Request& request, http::Response& response, std::string_view allow) {
  if (isCrossOrigin(request)) {
    writeJSONForbidden(response, "cross-origin request refused");
    return true;
  }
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
