/*
 * Replays an access check for given inputs and reports the outcome with the stages that led to it.
 * The query's texts are first validated and normalised, then run through the same `decide()` as a
 * real check, with a trace attached. If the verdict still needs a country, the one in the query or
 * an awaited lookup finishes it. The result can then be written as JSON or as plain text.
 */
#include "access/explain.h"

#include "addr/ip.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/utf8.h"
#include "json/write.h"
#include "reply/texts.h"
#include "store/hosts.h"

namespace quaylock::access {
namespace {

// The peer a forward-auth check would come from when none is named.
std::string firstTrustedProxy(const store::State& policy) {
  // Entries that do not parse as a single address are skipped. With none left the result is empty,
  // and the check runs with an empty peer.
  for (const store::AllowEntry& e : policy.settings().settings().trusted_proxies) {
    if (addr::parseIP(utf8::trimSpace(e.ip))) return std::string(utf8::trimSpace(e.ip));
  }
  return {};
}

std::string_view endpointName(Endpoint endpoint) {
  return endpoint == Endpoint::kAuth ? "auth" : "frp";
}

}  // namespace

Result<ExplainQuery> makeExplainQuery(std::string_view proxy, std::string_view ip,
                                      std::string_view country, std::string_view endpoint,
                                      std::string_view peer, std::string_view host) {
  ExplainQuery q;
  q.proxy = std::string(utf8::trimSpace(proxy));
  if (!utf8::trimSpace(host).empty()) {
    store::HostBuffer buffer;
    // The result is copied into `q.host` while `buffer` is still in scope, so no view into the
    // buffer outlives this block.
    q.host = std::string(store::requestHost(host, buffer));
    if (q.host.empty()) return fail("host must be a host name");
  }
  std::optional<addr::IP> parsed = addr::parseIP(utf8::trimSpace(ip));
  if (!parsed) return fail("ip must be an address");
  q.ip = addr::canonicalText(*parsed);
  q.country = asciiUpper(utf8::trimSpace(country));
  auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Upper-casing came first, so " de " passes as "DE", while "D1" and "DEU" fail. Only the form is
  // checked, and the size test guards the two index reads.
  if (!q.country.empty() &&
      (q.country.size() != 2 || !letter(q.country[0]) || !letter(q.country[1]))) {
    return fail("country must be a two-letter code");
  }
  const std::string_view e = utf8::trimSpace(endpoint);
  if (e.empty() || e == "frp") {
    q.endpoint = Endpoint::kFrp;
  } else if (e == "auth") {
    q.endpoint = Endpoint::kAuth;
  } else {
    return fail("endpoint must be frp or auth");
  }
  // A host can stand in for the proxy only on "auth", so this test has to follow the reading of
  // the endpoint.
  if (q.proxy.empty() && (q.host.empty() || q.endpoint != Endpoint::kAuth)) {
    return fail("proxy required");
  }
  q.peer = std::string(utf8::trimSpace(peer));
  return q;
}

// `query` and `policy` are taken by value so that they live in the coroutine across the await,
// where the verdict still points into the snapshot. `config` and `locator` are references and must
// outlive the coroutine.
boost::asio::awaitable<Explanation> explain(ExplainQuery query, store::Snapshot policy,
                                            const Config& config, geo::Locator& locator) {
  Explanation out;
  out.query = std::move(query);
  const ExplainQuery& q = out.query;
  std::string peer = q.peer;
  // The record holds views into `out.query`, which must stay unchanged until `decide()` returns.
  // The default peer goes into a local string, so the query keeps what was asked.
  CheckRecord check{.endpoint = q.endpoint, .proxy = q.proxy, .client = q.ip, .host = q.host};
  Trace trace{.shows_settings = q.shows_settings};
  if (q.endpoint == Endpoint::kAuth) {
    if (peer.empty()) peer = firstTrustedProxy(*policy);
    check.peer = peer;
    trace.stages.push_back(
        {"client address",
         q.ip + " from X-Real-IP, as the forward-auth check reads it (then CF-Connecting-IP, "
                "True-Client-IP, X-Forwarded-For); believed only from a trusted proxy"});
  }
  Verdict verdict = decide(check, *policy, config, &trace);
  if (verdict.decision) {
    out.decision = std::move(*verdict.decision);
    out.stages = std::move(trace.stages);
    co_return out;
  }
  // A country from the query counts as a successful lookup. Without one, this value is replaced
  // before use, and a failed lookup is passed on for `finishWithCountry()` to decide.
  Result<geo::Location> found = geo::Location{q.country, "", geo::Source::kRequest};
  if (q.country.empty()) {
    const Context never_cancelled;
    found = co_await geo::locate(locator, never_cancelled, verdict.address);
  }
  out.decision = finishWithCountry(verdict, found, &trace);
  out.stages = std::move(trace.stages);
  co_return out;
}

std::string explanationJSON(const Explanation& x) {
  json::Writer w;
  w.beginObject();
  // "allowed" carries the decision, while "ok" is true for a refusal as well.
  w.key("allowed").boolean(x.decision.allows());
  w.key("code").string(reply::codeName(x.decision.code));
  w.key("endpoint").string(endpointName(x.query.endpoint));
  if (!x.query.host.empty()) w.key("host").string(x.query.host);
  w.key("ip").string(x.query.ip);
  w.key("ok").boolean(true);
  w.key("proxy").string(x.query.proxy);
  w.key("reason").string(reply::reasonText(x.decision.code, x.decision.detail));
  w.key("stages").beginArray();
  for (const Stage& s : x.stages) {
    w.beginObject().key("result").string(s.result).key("stage").string(s.name).endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

std::string explanationText(const Explanation& x) {
  std::string out =
      std::string(endpointName(x.query.endpoint)) + " check of " + x.query.ip +
      (x.query.proxy.empty() ? " for host " + x.query.host : " for proxy " + x.query.proxy) + "\n";
  for (const Stage& s : x.stages) out += "  " + s.name + ": " + s.result + "\n";
  out += x.decision.allows() ? "allowed" : "refused";
  out += " (" + std::string(reply::codeName(x.decision.code)) + ")";
  if (!x.decision.allows()) out += ": " + reply::reasonText(x.decision.code, x.decision.detail);
  out += "\n";
  return out;
}

}  // namespace quaylock::access
