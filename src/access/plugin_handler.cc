/*
 * Answers the frp plugin endpoint by turning one request into an allow or reject reply. Both entry
 * points share begin(), which settles refused peers, other methods, other operations, bad bodies
 * and decisions ready at once, and hands back a PendingCheck only when a country is still needed.
 * handlePluginQuick() then drops that check, while handlePlugin() awaits the country and completes
 * it through answerDecision(), the step that records, logs and sends. Decisions that need no
 * country pass through the same step from inside begin().
 */
#include "access/plugin_handler.h"

#include <optional>
#include <string>

#include "access/decision.h"
#include "access/metrics.h"
#include "access/new_user_conn.h"
#include "addr/ip.h"
#include "base/log.h"
#include "base/quote.h"
#include "json/write.h"
#include "reply/send.h"
#include "reply/texts.h"

namespace quaylock::access {
namespace {

constexpr std::string_view kAllowReply = R"({"reject":false,"unchange":true})";

// appendQuoted supplies the quotes around the reason, so the literal ends at the colon: a reason
// of `no` gives {"reject":true,"reject_reason":"no"}.
void sendReject(http::Response& response, std::string_view reason) {
  std::string body = R"({"reject":true,"reject_reason":)";
  json::appendQuoted(&body, reason);
  body.push_back('}');
  reply::send(response, body);
}

void sendDecision(http::Response& response, const Decision& decision) {
  if (decision.allows()) {
    reply::send(response, kAllowReply);
  } else {
    sendReject(response, reply::reasonText(decision.code, decision.detail));
  }
}

// A NewUserConn whose decision waits for a country.
struct PendingCheck {
  store::Snapshot policy;  // the verdict points into it
  std::string op;
  std::string proxy_name;
  std::string remote_addr;
  Verdict verdict;
  metrics::Timer timer;
};

// `decision` must already have been through boundedByStaleness, since the metrics, the debug lines
// and the reply all take it as final.
void answerDecision(const PendingCheck& check, const Decision& decision, http::Response& response) {
  noteDecision(Endpoint::kFrp, decision, &check.verdict, check.proxy_name, check.remote_addr,
               check.timer);
  if (log::debugEnabled()) {
    log::debug("/handler op=" + quote(check.op));
    log::debug("NewUserConn proxy=" + quote(check.proxy_name) + " remote=" +
               quote(check.remote_addr) + " reject=" + (decision.allows() ? "false" : "true") +
               " reason=" + quote(reply::reasonText(decision.code, decision.detail)));
  }
  sendDecision(response, decision);
}

// Answers the request unless its decision needs a country lookup, which
// it hands back without having written or logged anything.
std::optional<PendingCheck> begin(const AccessDeps& deps, const http::Request& request,
                                  http::Response& response) {
  if (deps.plugin_peers != nullptr) {
    std::string storage;
    if (!deps.plugin_peers->contains(addr::remoteHost(request.remoteAddr(), &storage))) {
      reply::sendPlain(response, 403, reply::kPluginPeerRefused);
      return std::nullopt;
    }
  }
  if (request.method() != "POST") {
    reply::sendMethodNotAllowed(response);
    return std::nullopt;
  }
  PendingCheck check;
  check.op = request.queryValue("op").value_or(std::string());

  // Other operations are allowed without reading the body; the server skips
  // it, so the connection stays usable for the next call.
  if (check.op != "NewUserConn") {
    // The op line is logged in each branch that answers, not once above them: a check handed back
    // must leave no trace, or a rerun by handlePlugin() would log it twice.
    if (log::debugEnabled()) log::debug("/handler op=" + quote(check.op));
    const Decision other{reply::Code::kOtherOperation, {}};
    noteDecision(Endpoint::kFrp, other, nullptr, {}, {}, check.timer);
    sendDecision(response, other);
    return std::nullopt;
  }

  Result<NewUserConnContent> content = readNewUserConn(request.body());
  if (!content) {
    if (log::debugEnabled()) log::debug("/handler op=" + quote(check.op));
    const Decision invalid{reply::Code::kInvalidBody, {}};
    noteDecision(Endpoint::kFrp, invalid, nullptr, {}, {}, check.timer);
    sendDecision(response, invalid);
    return std::nullopt;
  }
  // A content of {"proxy_name":"","proxyName":"web"} yields "web"; with both empty the name stays
  // empty and decide() still runs.
  check.proxy_name = content->proxy_name.empty() ? std::move(content->proxy_name_alt)
                                                 : std::move(content->proxy_name);
  check.remote_addr = std::move(content->remote_addr);
  // Kept in the check, not in a local, so that what the verdict points to stays valid while a
  // country is awaited, even if the store moves on to another policy.
  check.policy = deps.store.snapshot();
  check.verdict =
      decide({.endpoint = Endpoint::kFrp, .proxy = check.proxy_name, .client = check.remote_addr},
             *check.policy, deps.config);
  std::optional<Decision> decision = decisionNow(check.verdict, deps.locator);
  if (!decision) return check;
  answerDecision(check, boundedByStaleness(std::move(*decision), deps), response);
  return std::nullopt;
}

}  // namespace

bool handlePluginQuick(const AccessDeps& deps, const http::Request& request,
                       http::Response& response) {
  // A check that needs a country leaves everything to handlePlugin(), which
  // starts it again: that path waits on the network anyway.
  return !begin(deps, request, response).has_value();
}

boost::asio::awaitable<void> handlePlugin(const AccessDeps& deps, const http::Request& request,
                                          http::Response& response) {
  // Everything is judged anew, with a fresh snapshot, so the request can end answered here even
  // after handlePluginQuick() returned false.
  std::optional<PendingCheck> check = begin(deps, request, response);
  if (!check) co_return;
  Decision decision = co_await finishDecision(check->verdict, deps.locator);
  answerDecision(*check, boundedByStaleness(std::move(decision), deps), response);
}

}  // namespace quaylock::access
