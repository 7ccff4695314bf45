#include "admin/signin.h"

#include "addr/client_ip.h"
#include "addr/ip.h"
#include "admin/api_reply.h"
#include "admin/credentials.h"
#include "admin/gate.h"
#include "audit/appender.h"
#include "base/utf8.h"
#include "json/texts.h"
#include "json/write.h"
#include "reply/send.h"
#include "reply/texts.h"
#include "throttle/signin_regulator.h"
#include "web/serve.h"

namespace quaylock::admin {
namespace {

struct LoginBody {
  std::string username;
  std::string password;
  std::string token;
};

// Sets the cookie of a new session (`id`); a failed random source leaves
// none, and the reply still says ok as the sign-in itself succeeded. The
// cookie is Secure when a trusted proxy says the browser came over TLS.
void setSessionCookie(const store::State& policy, const http::Request& request,
                      http::Response& response, const std::optional<std::string>& id) {
  if (!id) return;
  const bool secure =
      addr::forwardedOverTLS(policy.settings().trusted_proxies(), request.remoteAddr(), request);
  response.addHeader("Set-Cookie", sessionCookie(*id, secure));
}

// Records a sign-in attempt; `kind` ("password" or "token") is its result.
void recordAttempt(const Console& console, std::string_view action, std::string actor,
                   const std::string& client, std::string_view kind, std::string proxy = {}) {
  audit::recordSignin(console.audit, {.actor = std::move(actor),
                                      .source = client,
                                      .action = std::string(action),
                                      .proxy = std::move(proxy),
                                      .result = std::string(kind)});
}

// With a shared store out of reach a session made here would be known to
// this instance only: the sign-in fails at once, and so does one whose
// session the store could not take in time (publish()).
bool storeUnreachable(const Console& console) { return !console.store.unavailable().empty(); }

void sendSigninUnavailable(http::Response& response) {
  reply::sendError(response, reply::kSigninUnavailable, 503);
}

}  // namespace

void handleLoginPage(Console& console, const http::Request& request, http::Response& response) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    return;
  }
  if (admittedSession(console.config, console.sessions, console.store, request)) {
    response.setHeader("Location", "/");
    response.setStatus(303);
    return;
  }
  web::serveLoginPage(response);
}

boost::asio::awaitable<void> handleAPILogin(Console& console, const http::Request& request,
                                            http::Response& response) {
  if (!console.config.authRequired()) {
    sendOK(response);
    co_return;
  }
  LoginBody body;
  Status read = readBody(request.body(), json::type::kLoginRequest, [&](json::ObjectReader& r) {
    r.readString("username", &body.username);
    r.readString("password", &body.password);
    r.readString("token", &body.token);
  });
  if (!read) {
    reply::sendError(response, "Invalid JSON", 400);
    co_return;
  }
  const store::Snapshot policy = console.store.snapshot();
  const std::string client = addr::clientIPFromRequest(policy->settings().trusted_proxies(),
                                                       request.remoteAddr(), request);
  // A token, when given, is what signs in; only a password counts per name,
  // and not from an admin address, which a ban of the name never refuses.
  const std::string_view token = utf8::trimSpace(body.token);
  const std::string_view username = utf8::trimSpace(body.username);
  const std::optional<addr::IP> client_ip = addr::parseIP(client);
  const bool admin_address = client_ip && policy->settings().admins().contains(*client_ip);
  const throttle::Attempt attempt =
      token.empty() ? throttle::Attempt{"password sign-in", client, username, admin_address}
                    : throttle::Attempt{"token sign-in", client, std::nullopt};
  // While banned, no credential is looked at; the regulation has the
  // refusal recorded (recordRefusal), summed up with others.
  const std::string_view kind = token.empty() ? "password" : "token";
  if (const std::chrono::seconds wait = console.regulator.refusal(attempt); wait.count() > 0) {
    reply::sendTooManyFailures(response, wait);
    co_return;
  }

  if (!token.empty()) {
    std::string proxy = store::findProxyNameForToken(*policy, token);
    // With its allowlist off the rule allows no token management, so its
    // token opens no session either.
    if (proxy.empty() || !policy->find(proxy)->rule().ip_allowlist) {
      console.regulator.failed(attempt);
      recordAttempt(console, audit::action::kSigninFailed, "anonymous", client, kind);
      reply::sendError(response, "Invalid or unknown token", 401);
      co_return;
    }
    if (storeUnreachable(console)) {
      sendSigninUnavailable(response);
      co_return;
    }
    std::string reply = R"({"ok":true,"proxyName":)";
    json::appendQuoted(&reply, proxy);
    reply += R"(,"scoped":true})";
    const std::optional<std::string> id = console.sessions.createScoped(proxy, token);
    if (id) {
      const Status published = co_await console.sessions.publish(*id);
      if (!published) {
        sendSigninUnavailable(response);
        co_return;
      }
    }
    console.regulator.succeeded(attempt);
    setSessionCookie(*policy, request, response, id);
    recordAttempt(console, audit::action::kSignin, "token:" + proxy, client, kind, proxy);
    reply::send(response, reply);
    co_return;
  }

  if (!credentialsOK(console.config, username, body.password)) {
    console.regulator.failed(attempt);
    recordAttempt(console, audit::action::kSigninFailed, "anonymous", client, kind);
    reply::sendError(response, "Invalid username or password", 401);
    co_return;
  }
  if (storeUnreachable(console)) {
    sendSigninUnavailable(response);
    co_return;
  }
  const std::optional<std::string> id = console.sessions.createAdmin();
  if (id) {
    const Status published = co_await console.sessions.publish(*id);
    if (!published) {
      sendSigninUnavailable(response);
      co_return;
    }
  }
  setSessionCookie(*policy, request, response, id);
  console.regulator.succeeded(attempt);
  recordAttempt(console, audit::action::kSignin, "admin", client, kind);
  reply::send(response, R"({"ok":true,"scoped":false})");
}

void recordRefusal(audit::AuditLog* audit, const throttle::SigninRegulator::Refused& refused) {
  using Method = throttle::SigninRegulator::Method;
  if (refused.method == Method::kSelfService) return;
  audit::recordSignin(audit, {.actor = "anonymous",
                              .source = refused.client_ip,
                              .action = std::string(audit::action::kSigninRefused),
                              .result = refused.method == Method::kPassword ? "password" : "token",
                              .count = refused.first ? 0 : refused.count});
}

boost::asio::awaitable<void> handleAPILogout(Console& console, const http::Request& request,
                                             http::Response& response) {
  if (std::optional<std::string> id = request.cookie(kSessionCookie)) {
    co_await console.sessions.end(std::move(*id));
  }
  response.addHeader("Set-Cookie", clearingCookie());
  sendOK(response);
}

void handleAPISession(const http::Request& request, http::Response& response,
                      const SessionInfo& caller) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    return;
  }
  if (!caller.scoped) {
    reply::send(response, R"({"ok":true,"scoped":false})");
    return;
  }
  std::string reply = R"({"ok":true,"proxyName":)";
  json::appendQuoted(&reply, caller.proxy_name);
  reply += R"(,"scoped":true})";
  reply::send(response, reply);
}

std::string ipv4Of(std::string_view client_ip) {
  std::optional<addr::IP> ip = addr::parseIP(utf8::trimSpace(client_ip));
  if (!ip || !ip->is4in6()) return std::string();
  return addr::canonicalText(*ip);
}

void handleAPIClientIP(Console& console, const http::Request& request, http::Response& response) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    return;
  }
  store::Snapshot policy = console.store.snapshot();
  const std::string client = addr::clientIPFromRequest(policy->settings().trusted_proxies(),
                                                       request.remoteAddr(), request);
  std::string reply = R"({"ipv4":)";
  json::appendQuoted(&reply, ipv4Of(client));
  reply += R"(,"ok":true})";
  reply::send(response, reply);
}

}  // namespace quaylock::admin
