#include "admin/signin.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "accounts/base32.h"
#include "accounts/totp.h"
#include "accounts/users_file.h"
#include "addr/client_ip.h"
#include "addr/ip.h"
#include "admin/api_reply.h"
#include "admin/credentials.h"
#include "admin/gate.h"
#include "audit/appender.h"
#include "base/offload.h"
#include "base/time.h"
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
  std::string totp;
};

// What the blocking pool found of an account's credentials.
struct PasswordCheck {
  std::optional<accounts::Account> account;  // set when the password is its own
  std::optional<int64_t> step;               // the time step the code is of
};

// Verifies the password (Argon2id: some milliseconds of one core, never on
// an io thread) and finds the step of the code, if the account has a
// second factor and a code was given.
PasswordCheck checkPassword(const accounts::Accounts& accounts, std::string_view name,
                            std::string_view password, std::string_view code) {
  PasswordCheck out;
  const accounts::Account* found = accounts.verifyPassword(name, password);
  if (found == nullptr) return out;
  out.account = *found;
  if (!found->totp.empty() && !code.empty()) {
    if (std::optional<std::vector<uint8_t>> secret = accounts::base32Decode(found->totp)) {
      out.step = accounts::matchTotpStep(*secret, code, Time::now().seconds);
    }
  }
  return out;
}

// 401 {"error":text,"ok":false,"totp":true}: the sign-in page then asks for
// the code.
void sendTotpNeeded(http::Response& response, std::string_view text) {
  std::string body = R"({"error":)";
  json::appendQuoted(&body, text);
  body += R"(,"ok":false,"totp":true})";
  reply::sendJSON(response, 401, body);
}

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

// The body's user name and password, against the accounts of USERS_FILE.
boost::asio::awaitable<void> accountSignin(Console& console, const http::Request& request,
                                           http::Response& response, const LoginBody& body,
                                           const throttle::Attempt& attempt,
                                           const std::string& client) {
  const std::string_view kind = "password";
  accounts::AccountsSnapshot accounts =
      console.accounts != nullptr ? console.accounts->snapshot() : nullptr;
  const std::string name(utf8::trimSpace(body.username));
  const std::string code(utf8::trimSpace(body.totp));
  PasswordCheck checked;
  if (accounts) {
    // Named, not built in the await: GCC 12 mishandles temporaries there.
    auto check = [accounts, &name, &body, &code] {
      return checkPassword(*accounts, name, body.password, code);
    };
    boost::asio::awaitable<PasswordCheck> work = offload(std::move(check));
    checked = co_await std::move(work);
  }
  if (!checked.account) {
    console.regulator.failed(attempt);
    recordAttempt(console, audit::action::kSigninFailed, "anonymous", client, kind);
    reply::sendError(response, "Invalid username or password", 401);
    co_return;
  }
  const accounts::Account& account = *checked.account;
  if (!account.totp.empty()) {
    // The password alone is not a failure: the page now asks for the code.
    if (code.empty()) {
      sendTotpNeeded(response, reply::kTotpRequired);
      co_return;
    }
    bool accepted = false;
    if (checked.step) {
      // Taken here first, then on every instance: a code seen once is
      // refused everywhere after.
      const Result<bool> here = console.used_steps->claim(account.name, *checked.step);
      accepted = here && *here;
      if (accepted && console.totp_share != nullptr) {
        const Result<bool> shared = co_await console.totp_share->claim(account.name, *checked.step);
        if (!shared) {
          sendSigninUnavailable(response);
          co_return;
        }
        accepted = *shared;
      }
    }
    if (!accepted) {
      console.regulator.failed(attempt);
      recordAttempt(console, audit::action::kSigninFailed, account.name, client, kind);
      sendTotpNeeded(response, reply::kTotpInvalid);
      co_return;
    }
  }
  if (storeUnreachable(console)) {
    sendSigninUnavailable(response);
    co_return;
  }
  const bool owner = account.role == accounts::Role::kOwner;
  const std::optional<std::string> id =
      console.sessions.createAccount(account.name, owner, account.proxies);
  if (id) {
    const Status published = co_await console.sessions.publish(*id);
    if (!published) {
      sendSigninUnavailable(response);
      co_return;
    }
  }
  setSessionCookie(*console.store.snapshot(), request, response, id);
  console.regulator.succeeded(attempt);
  recordAttempt(console, audit::action::kSignin, account.name, client, kind);
  std::string reply = R"({"account":)";
  json::appendQuoted(&reply, account.name);
  reply += R"(,"ok":true,"role":)";
  json::appendQuoted(&reply, accounts::roleName(account.role));
  reply += R"(,"scoped":false})";
  reply::send(response, reply);
}

}  // namespace

void handleLoginPage(Console& console, const http::Request& request, http::Response& response) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    return;
  }
  if (admittedSession(console, request)) {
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
    r.readString("totp", &body.totp);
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

  if (!console.config.users_file.empty()) {
    co_await accountSignin(console, request, response, body, attempt, client);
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
  // A request without the cookie has nothing to end, but still gets the clearing cookie and an ok.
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
  if (!caller.scoped && caller.account.empty() && caller.key.empty()) {
    reply::send(response, R"({"ok":true,"scoped":false})");
    return;
  }
  if (!caller.scoped) {
    json::Writer w;
    w.beginObject();
    if (!caller.account.empty()) w.key("account").string(caller.account);
    if (!caller.key.empty()) w.key("key").string(caller.key);
    w.key("ok").boolean(true);
    if (caller.owner) {
      w.key("proxies").beginArray();
      for (const std::string& proxy : caller.proxies) w.string(proxy);
      w.endArray();
    }
    if (caller.read_only) w.key("readOnly").boolean(true);
    w.key("role").string(caller.owner ? "owner" : "admin");
    w.key("scoped").boolean(false);
    w.endObject();
    reply::send(response, w.take());
    return;
  }
  std::string reply = R"({"ok":true,"proxyName":)";
  json::appendQuoted(&reply, caller.proxy_name);
  reply += R"(,"scoped":true})";
  reply::send(response, reply);
}

// Text that does not parse, and an IPv6 address that maps no IPv4 one, such as 2001:db8::1, both
// give empty text.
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
  // Found the same way as in the sign-in, so this is the address that throttling and audit records
  // go by. An IPv6 caller gets "ipv4":"" and still "ok":true.
  const std::string client = addr::clientIPFromRequest(policy->settings().trusted_proxies(),
                                                       request.remoteAddr(), request);
  std::string reply = R"({"ipv4":)";
  json::appendQuoted(&reply, ipv4Of(client));
  reply += R"(,"ok":true})";
  reply::send(response, reply);
}

}  // namespace quaylock::admin
