#include "access/auth_check.h"

#include <optional>
#include <string>

#include "access/decision.h"
#include "access/deny_page.h"
#include "access/metrics.h"
#include "addr/client_ip.h"
#include "addr/ip.h"
#include "base/fold.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "reply/send.h"
#include "reply/texts.h"
#include "store/hosts.h"
#include "web/serve.h"

namespace quaylock::access {
namespace {

// The trimmed first value of a query parameter; empty when absent.
std::string trimmedQueryValue(const http::Request& request, std::string_view name) {
  std::optional<std::string> value = request.queryValue(name);
  if (!value) return {};
  return std::string(utf8::trimSpace(*value));
}

// The host the client asked for, as the trusted proxy in front forwards
// it: X-Forwarded-Host when sent (on one line, one value: of a list, which
// hop wrote which name is not to be told), else Host. Only read when the
// check names no proxy and a rule lists hosts.
std::string_view forwardedHost(const http::Request& request, store::HostBuffer& buffer) {
  std::optional<std::string_view> only;
  int lines = 0;
  for (const HeaderField& field : request.headerFields()) {
    if (!equalFold(field.name, "X-Forwarded-Host", Fold::kSimple)) continue;
    ++lines;
    only = field.value;
  }
  if (lines > 1) return {};
  if (!only) only = request.header("Host");
  return only ? store::requestHost(*only, buffer) : std::string_view();
}

}  // namespace

bool wantsAuthCheckJSON(const http::Request& request) {
  return equalFold(trimmedQueryValue(request, "format"), "json", Fold::kSimple);
}

void sendAuthCheckReply(http::Response& response, const http::Request& request,
                        const Decision& decision, std::string_view proxy, std::string_view client,
                        const RequestForm* form) {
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
  web::setPageHeaders(response,
                      form != nullptr ? web::Page::kAuthDenyAsking : web::Page::kAuthDeny);
  response.setStatus(status);
  response.setBody(renderAuthDenyHTML(view.title, view.message, status, proxy, view.country,
                                      {client, Time::now()}, form));
}

namespace {

// Whether a decision is about the client, rather than an answer to who
// asks and for what (the check's own stages): only those get a debug line.
bool aboutClient(reply::Code code) {
  switch (code) {
    case reply::Code::kUntrustedPeer:
    case reply::Code::kProxyMissing:
    case reply::Code::kUnknownProxy:
    case reply::Code::kCaddyAuthOff:
    case reply::Code::kClientMissing:
    case reply::Code::kEarlyData:
      return false;
    default:
      return true;
  }
}

// A check whose decision waits for a country.
struct PendingCheck {
  store::Snapshot policy;  // the verdict points into it
  std::string peer;
  std::string proxy;
  std::string client;
  Verdict verdict;
  metrics::Timer timer;
};

void answerDecision(const AccessDeps& deps, const PendingCheck& check, const Decision& decision,
                    const http::Request& request, http::Response& response) {
  noteDecision(Endpoint::kAuth, decision, &check.verdict, check.proxy, check.client, check.timer);
  if (log::debugEnabled() && aboutClient(decision.code)) {
    log::debug("auth/check proxy=" + quote(check.proxy) + " peer=" + quote(check.peer) +
               " client=" + quote(check.client) +
               " reject=" + (decision.allows() ? "false" : "true") +
               " reason=" + quote(reply::reasonText(decision.code, decision.detail)));
  }
  // The visitor's address only where the decision was about it, and only
  // then may they ask for access, on a rule that takes requests. The pass
  // names the address the check decided on: the post is held to it.
  const bool about_client = aboutClient(decision.code);
  std::string pass;
  RequestForm form;
  bool asking = false;
  if (about_client && !decision.allows() && !check.client.empty() && deps.passes != nullptr &&
      deps.requests != nullptr && request.method() != "HEAD" && !wantsAuthCheckJSON(request)) {
    const store::CompiledRule* rule = check.policy->find(check.proxy);
    // No secret yet (with etcd, until it is read): no form, never one that
    // cannot be posted.
    std::optional<std::string> minted;
    if (rule != nullptr && rule->rule().requests) {
      minted = deps.passes->mint(check.proxy, check.client, Time::now());
    }
    if (minted) {
      pass = std::move(*minted);
      form = {check.proxy, pass};
      asking = true;
    }
  }
  // check.proxy is the query's, or the rule's its host chose.
  sendAuthCheckReply(response, request, decision, check.proxy,
                     about_client ? std::string_view(check.client) : "", asking ? &form : nullptr);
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
  // One snapshot for the whole check: every stage sees the same rules and settings.
  check.policy = deps.store.snapshot();
  std::string peer_storage;
  check.peer = addr::remoteHost(request.remoteAddr(), &peer_storage);
  check.proxy = trimmedQueryValue(request, "proxy");
  check.client =
      addr::clientIPFromForwardedHeaders(check.policy->settings().trusted_proxies(), request);
  store::HostBuffer host_buffer;
  const std::string_view host = check.proxy.empty() && !check.policy->hosts().empty()
                                    ? forwardedHost(request, host_buffer)
                                    : std::string_view();
  check.verdict =
      decide({.endpoint = Endpoint::kAuth,
              .proxy = check.proxy,
              .peer = check.peer,
              .client = check.client,
              .early_data = request.header("Early-Data") == std::optional<std::string_view>("1"),
              .host = host},
             *check.policy, deps.config);
  // Counted and shown under the rule its host chose.
  if (check.verdict.chosen_by_host != nullptr) check.proxy = *check.verdict.chosen_by_host;
  std::optional<Decision> decision = decisionNow(check.verdict, deps.locator);
  if (!decision) return check;
  answerDecision(deps, check, boundedByStaleness(std::move(*decision), deps), request, response);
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
  Decision decision = co_await finishDecision(check->verdict, deps.locator);
  answerDecision(deps, *check, boundedByStaleness(std::move(decision), deps), request, response);
}

}  // namespace quaylock::access
