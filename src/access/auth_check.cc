#include "access/auth_check.h"

#include <optional>
#include <string>

#include "access/decision.h"
#include "access/deny_page.h"
#include "addr/client_ip.h"
#include "addr/ip.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "core/reply.h"
#include "web/serve.h"

namespace quaylock::access {
namespace {

// The trimmed first value of a query parameter; empty when absent.
std::string trimmedQueryValue(const http::Request& request, std::string_view name) {
  std::optional<std::string> value = request.queryValue(name);
  if (!value) return {};
  return std::string(utf8::trimSpace(*value));
}

// Case-blind comparison with a lower-case ASCII word, folding as Unicode
// simple case folding does: besides A-Z, LATIN SMALL LETTER LONG S is an "s"
// and KELVIN SIGN a "k".
bool equalsFoldWord(std::string_view text, std::string_view word) {
  size_t i = 0;
  for (char w : word) {
    if (i >= text.size()) return false;
    const utf8::Rune r = utf8::decode(text, i);
    char32_t c = r.valid ? r.value : utf8::kReplacement;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x017F) c = 's';
    if (c == 0x212A) c = 'k';
    if (c != static_cast<char32_t>(w)) return false;
    i += r.size;
  }
  return i == text.size();
}

}  // namespace

bool wantsAuthCheckJSON(const http::Request& request) {
  return equalsFoldWord(trimmedQueryValue(request, "format"), "json");
}

void sendAuthCheckError(http::Response& response, const http::Request& request, int status,
                        std::string_view message) {
  if (request.method() == "HEAD") {
    response.setStatus(status);
    return;
  }
  if (wantsAuthCheckJSON(request)) {
    // Written by format, not by the JSON writer: fixed key order, no
    // newline, and the quoting of log lines.
    response.setHeader("Content-Type", "application/json");
    response.setStatus(status);
    std::string& body = response.mutableBody();
    body.assign(R"({"ok":false,"error":)");
    body.append(quote(message));
    body.push_back('}');
    return;
  }
  const authDenyView view = authDenyViewFromReason(message, trimmedQueryValue(request, "proxy"));
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("X-Robots-Tag", "noindex");
  web::setPageHeaders(response, web::Page::kAuthDeny);
  response.setStatus(status);
  response.setBody(
      renderAuthDenyHTML(view.title, view.message, status, view.service, view.country));
}

namespace {

// A check whose decision waits for a country.
struct PendingCheck {
  store::Snapshot policy;  // the verdict points into it
  std::string peer;
  std::string proxy;
  std::string client;
  Verdict verdict;
};

void answerDecision(std::string_view proxy, std::string_view peer, std::string_view client,
                    const Decision& decision, const http::Request& request,
                    http::Response& response) {
  if (log::debugEnabled()) {
    log::debug("auth/check proxy=" + quote(proxy) + " peer=" + quote(peer) +
               " client=" + quote(client) + " reject=" + (decision.reject ? "true" : "false") +
               " reason=" + quote(decision.reason));
  }
  if (decision.reject) {
    sendAuthCheckError(response, request, 403, decision.reason);
    return;
  }
  response.setStatus(200);
}

// Answers the request unless its decision needs a country lookup, which
// it hands back without having written or logged anything.
std::optional<PendingCheck> begin(const store::Store& store, const http::Request& request,
                                  http::Response& response) {
  const std::string_view method = request.method();
  if (method != "GET" && method != "HEAD") {
    core::sendMethodNotAllowed(response);
    return std::nullopt;
  }

  // One snapshot for the whole check: every stage sees the same policy.
  const store::Snapshot policy = store.snapshot();
  std::string peer_storage;
  const std::string_view peer = addr::remoteHost(request.remoteAddr(), &peer_storage);
  if (!policy->settings().trusted_proxies().contains(peer)) {
    sendAuthCheckError(response, request, 403, "request not from a trusted proxy");
    return std::nullopt;
  }

  std::string proxy = trimmedQueryValue(request, "proxy");
  if (proxy.empty()) {
    sendAuthCheckError(response, request, 400, "proxy query parameter required");
    return std::nullopt;
  }

  const store::CompiledRule* rule = policy->find(proxy);
  if (rule == nullptr) {
    sendAuthCheckError(response, request, 404, "unknown proxy");
    return std::nullopt;
  }
  if (!rule->rule().caddy_auth) {
    // The rule does not use forward-auth: nothing to check here.
    response.setStatus(200);
    return std::nullopt;
  }

  // Never the peer's own address: that is the proxy, not the client.
  std::string client = addr::clientIPFromForwardedHeaders(request);
  if (client.empty()) {
    if (request.header("Early-Data") == std::optional<std::string_view>("1")) {
      sendAuthCheckError(
          response, request, 425,
          "TLS early data (0-RTT): client IP not yet available; retry without 0-RTT");
    } else {
      sendAuthCheckError(response, request, 400,
                         "missing client IP in X-Real-IP or X-Forwarded-For");
    }
    return std::nullopt;
  }

  Verdict verdict = decideClientAddress(*policy, proxy, client);
  if (verdict.decision) {
    answerDecision(proxy, peer, client, *verdict.decision, request, response);
    return std::nullopt;
  }
  return PendingCheck{policy, std::string(peer), std::move(proxy), std::move(client),
                      std::move(verdict)};
}

}  // namespace

bool handleAPIAuthCheckQuick(const store::Store& store, const http::Request& request,
                             http::Response& response) {
  // A check that needs a country leaves everything to handleAPIAuthCheck,
  // which starts it again: that path waits on the network anyway.
  return !begin(store, request, response).has_value();
}

boost::asio::awaitable<void> handleAPIAuthCheck(const store::Store& store, geo::Locator& locator,
                                                const http::Request& request,
                                                http::Response& response) {
  std::optional<PendingCheck> check = begin(store, request, response);
  if (!check) co_return;
  const Decision decision = co_await finishDecision(check->verdict, locator);
  answerDecision(check->proxy, check->peer, check->client, decision, request, response);
}

}  // namespace quaylock::access
