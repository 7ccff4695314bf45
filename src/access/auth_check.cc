#include "access/auth_check.h"

#include <optional>
#include <string>

#include "access/decision.h"
#include "access/deny_page.h"
#include "addr/client_ip.h"
#include "addr/ip.h"
#include "base/fold.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "reply/send.h"
#include "reply/texts.h"
#include "web/serve.h"

namespace quaylock::access {
namespace {

// The trimmed first value of a query parameter; empty when absent.
std::string trimmedQueryValue(const http::Request& request, std::string_view name) {
  std::optional<std::string> value = request.queryValue(name);
  if (!value) return {};
  return std::string(utf8::trimSpace(*value));
}

}  // namespace

bool wantsAuthCheckJSON(const http::Request& request) {
  return equalFold(trimmedQueryValue(request, "format"), "json", Fold::kSimple);
}

void sendAuthCheckReply(http::Response& response, const http::Request& request,
                        const Decision& decision) {
  if (decision.allows()) {
    response.setStatus(200);
    return;
  }
  const int status = reply::textsOf(decision.code).auth_status;
  if (request.method() == "HEAD") {
    response.setStatus(status);
    return;
  }
  const std::string message = reply::reasonText(decision.code, decision.detail);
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
  const reply::DenyView view = reply::denyView(decision.code, decision.detail);
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("X-Robots-Tag", "noindex");
  web::setPageHeaders(response, web::Page::kAuthDeny);
  response.setStatus(status);
  response.setBody(renderAuthDenyHTML(view.title, view.message, status,
                                      trimmedQueryValue(request, "proxy"), view.country));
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
               " client=" + quote(client) + " reject=" + (decision.allows() ? "false" : "true") +
               " reason=" + quote(reply::reasonText(decision.code, decision.detail)));
  }
  sendAuthCheckReply(response, request, decision);
}

// Answers the request unless its decision needs a country lookup, which
// it hands back without having written or logged anything.
std::optional<PendingCheck> begin(const AccessDeps& deps, const http::Request& request,
                                  http::Response& response) {
  const std::string_view method = request.method();
  if (method != "GET" && method != "HEAD") {
    reply::sendMethodNotAllowed(response);
    return std::nullopt;
  }
  PendingCheck check;
  // One snapshot for the whole check: every stage sees the same policy.
  check.policy = deps.store.snapshot();
  std::string peer_storage;
  check.peer = addr::remoteHost(request.remoteAddr(), &peer_storage);
  check.proxy = trimmedQueryValue(request, "proxy");
  check.client =
      addr::clientIPFromForwardedHeaders(check.policy->settings().trusted_proxies(), request);
  check.verdict =
      decide({.endpoint = Endpoint::kAuth,
              .proxy = check.proxy,
              .peer = check.peer,
              .client = check.client,
              .early_data = request.header("Early-Data") == std::optional<std::string_view>("1")},
             *check.policy, deps.config);
  if (!check.verdict.decision) {
    // A country a local database knows at once needs no coroutine either.
    std::optional<Result<geo::Location>> found =
        deps.locator.lookupNow(Context(), check.verdict.address);
    if (!found) return check;
    answerDecision(check.proxy, check.peer, check.client, finishWithCountry(check.verdict, *found),
                   request, response);
    return std::nullopt;
  }
  const Decision& decision = *check.verdict.decision;
  // The debug line tells of decisions on a client, not of refused asks.
  if (decision.code == reply::Code::kUntrustedPeer || decision.code == reply::Code::kProxyMissing ||
      decision.code == reply::Code::kUnknownProxy || decision.code == reply::Code::kCaddyAuthOff ||
      decision.code == reply::Code::kClientMissing || decision.code == reply::Code::kEarlyData) {
    sendAuthCheckReply(response, request, decision);
  } else {
    answerDecision(check.proxy, check.peer, check.client, decision, request, response);
  }
  return std::nullopt;
}

}  // namespace

bool handleAPIAuthCheckQuick(const AccessDeps& deps, const http::Request& request,
                             http::Response& response) {
  // A check that needs a country leaves everything to handleAPIAuthCheck,
  // which starts it again: that path waits on the network anyway.
  return !begin(deps, request, response).has_value();
}

boost::asio::awaitable<void> handleAPIAuthCheck(const AccessDeps& deps,
                                                const http::Request& request,
                                                http::Response& response) {
  std::optional<PendingCheck> check = begin(deps, request, response);
  if (!check) co_return;
  const Decision decision = co_await finishDecision(check->verdict, deps.locator);
  answerDecision(check->proxy, check->peer, check->client, decision, request, response);
}

}  // namespace quaylock::access
