#include "admin/gate.h"

#include <optional>
#include <string>

#include "admin/api_keys.h"
#include "reply/send.h"
#include "reply/texts.h"

namespace quaylock::admin {

std::string sessionId(const http::Request& request) {
  return request.cookie(kSessionCookie).value_or(std::string());
}

namespace {

// Whether an account's session still has its account, with the role it
// signed in with, in the accounts in force; an owner's proxies are brought
// up to the account's.
bool holdsAccount(const Console& console, SessionInfo& info) {
  if (console.accounts == nullptr || console.config.users_file.empty()) return false;
  const accounts::AccountsSnapshot accounts = console.accounts->snapshot();
  const accounts::Account* account = accounts->find(info.account);
  if (account == nullptr || (account->role == accounts::Role::kOwner) != info.owner) return false;
  if (info.owner) info.proxies = account->proxies;
  return true;
}

}  // namespace

std::optional<SessionInfo> admittedSession(Console& console, const http::Request& request) {
  if (!console.config.authRequired()) return SessionInfo{};
  const std::string id = sessionId(request);
  std::optional<SessionInfo> info = console.sessions.lookup(id, *console.store.snapshot());
  if (!info || info->account.empty() || holdsAccount(console, *info)) return info;
  // Not told to the replica: each instance checks against its own accounts.
  console.sessions.drop(sessionKey(id));
  return std::nullopt;
}

namespace {

boost::asio::awaitable<void> gated(Console& console, const GatedHandler& handler,
                                   const http::Request& request, http::Response& response) {
  // A script's API key stands for its caller; the cookie is not looked at.
  if (const std::optional<std::string_view> secret = bearerSecret(request);
      secret && console.config.authRequired()) {
    const std::optional<SessionInfo> key = keyCaller(console, *secret);
    if (!key) {
      reply::sendError(response, reply::kInvalidKey, 401);
      co_return;
    }
    co_await handler(request, response, *key);
    co_return;
  }
  std::optional<SessionInfo> caller = admittedSession(console, request);
  // A session made on another instance a moment ago may not have reached
  // this one yet: one read of the shared copy before refusing.
  if (!caller && console.config.authRequired()) {
    std::string id = sessionId(request);
    const bool found = co_await console.sessions.fetch(std::move(id));
    if (found) caller = admittedSession(console, request);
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
  response.setStatus(303);
}

}  // namespace

http::Handler requireSession(Console& console, GatedHandler handler) {
  return [&console, handler = std::move(handler)](const http::Request& request,
                                                  http::Response& response) {
    return gated(console, handler, request, response);
  };
}

void writeUnauthorized(http::Response& response) {
  reply::sendJSON(response, 401, R"({"error":"Unauthorized","login":true,"ok":false})");
}

void writeJSONForbidden(http::Response& response, std::string_view message) {
  reply::sendError(response, message, 403);
}

}  // namespace quaylock::admin
