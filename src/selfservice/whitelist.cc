/*
 * Handles token-based adds and removals on a rule's address list, from parsed body to JSON reply.
 * An add works in stages: it reads a snapshot, lets it go, waits for the country check and the
 * label, then commits against the rule's name. A removal needs no outside lookup and does
 * everything in one commit. Both report through PublicResult, where a failure carries its message
 * and a refusal by country has a flag of its own.
 */
#include "selfservice/whitelist.h"

#include <utility>
#include <vector>

#include "addr/ip.h"
#include "base/time.h"
#include "base/utf8.h"
#include "geo/countries.h"
#include "json/read.h"
#include "json/write.h"
#include "reply/send.h"
#include "store/commit.h"
#include "store/entries.h"

namespace quaylock::selfservice {
namespace {

// Leaves country_refused false, so the result is a plain 400 unless the caller sets the flag
// afterwards.
PublicResult failure(std::string message) {
  PublicResult r;
  r.error = std::move(message);
  return r;
}

PublicResult success(std::string proxy_name, std::string ip,
                     std::optional<bool> removed = std::nullopt) {
  PublicResult r;
  r.ok = true;
  r.proxy_name = std::move(proxy_name);
  r.ip = std::move(ip);
  r.removed = removed;
  return r;
}

}  // namespace

// Checks form only: an empty token or address gets through here and is dealt with by addAddress()
// or removeAddress().
Result<PublicRequest> readPublicRequest(std::string_view body) {
  PublicRequest request;
  Status read = json::readBody(body, "main.publicWhitelistRequest", [&](json::ObjectReader& r) {
    r.readString("token", &request.token);
    r.readString("ip", &request.ip);
  });
  if (!read) return std::unexpected(read.error());
  return request;
}

// `request` and `caller_ip` are copies held in the coroutine frame, so they survive the network
// waits; `service` and `ctx` must be kept alive by the caller.
boost::asio::awaitable<PublicResult> addAddress(SelfService& service, const Context& ctx,
                                                PublicRequest request, std::string caller_ip) {
  const std::string token(utf8::trimSpace(request.token));
  if (token.empty()) co_return failure("token required");
  std::string ip(utf8::trimSpace(request.ip));
  if (ip.empty()) ip = caller_ip;
  // Runs after the fallback, so the caller's own address is checked too, and before the token
  // lookup, so malformed text gets this error whatever the token.
  if (Status valid = addr::validateIPCIDR(ip); !valid) co_return failure(valid.error().message);

  // First span, on the policy in force: the rule of the token, and whether
  // the add goes on.
  std::string name;
  // Declared outside the block below because the country check needs it after the snapshot is
  // gone.
  std::vector<std::string> countries;
  {
    // The block bounds the snapshot's life, so no old policy is held through the network waits.
    const store::Snapshot policy = service.store.snapshot();
    name = store::findProxyNameForToken(*policy, token);
    if (name.empty()) co_return failure("invalid token");
    const store::CompiledRule& compiled = *policy->find(name);
    const store::ProxyRule& rule = compiled.rule();
    // Tested before the entry, so a switched-off rule refuses even an address it already lists.
    if (!rule.ip_whitelist) co_return failure("IP whitelist is not enabled for this proxy");
    // An address already listed is a success at once, with no country check, lookup or save.
    if (store::hasEntry(rule.ips, ip)) co_return success(name, ip);
    // `compiled` and `rule` refer into the snapshot and must not be used past this block, hence
    // the copy.
    countries = compiled.countries();
  }

  // Between the spans, with no lock held: both may wait on the network.
  if (Status allowed =
          co_await geo::validateIPAgainstCountries(ctx, service.locator, ip, countries);
      !allowed) {
    PublicResult refused = failure(allowed.error().message);
    // Lets the caller pick sendCountryRefusal() and its 403 over the usual 400.
    refused.country_refused = true;
    co_return refused;
  }
  // Taken before the label lookup, so a slow lookup does not push back the date stored with the
  // entry.
  const Time now = Time::now();
  std::string label = co_await geo::ipLocationForAdd(ctx, service.locator, ip);

  // Second span: only the rule's existence and the entry are tested again,
  // so a switch or token changed in the gap does not stop the add.
  const Result<bool> present =
      co_await store::commit(service.store, [&](store::PolicyDraft& draft) {
        const store::ProxyRule* rule = draft.find(name);
        if (rule == nullptr) return false;
        // Two requests for one address can both pass the first span; this second test keeps the
        // later one from appending a duplicate.
        if (!store::hasEntry(rule->ips, ip))
          draft.edit(name)->ips.push_back({ip, now, std::move(label)});
        // Also reached when another request listed the address in the gap: it is there, so the
        // caller is told it succeeded.
        return true;
      });
  // The outer result is the commit's error; the bool inside it is false only when the rule
  // vanished during the waits.
  if (!present) co_return failure(present.error().message);
  if (!*present) co_return failure("rule removed");
  co_return success(std::move(name), std::move(ip));
}

boost::asio::awaitable<PublicResult> removeAddress(store::Store& store, PublicRequest request) {
  const std::string token(utf8::trimSpace(request.token));
  const std::string ip(utf8::trimSpace(request.ip));
  if (token.empty() || ip.empty()) co_return failure("token and ip required");
  if (Status valid = addr::validateIPCIDR(ip); !valid) co_return failure(valid.error().message);

  // Assigned inside the commit and used for the reply, which names the rule the caller identified
  // only by token.
  std::string name;
  // Null: no rule holds the token; else whether an entry was dropped.
  const Result<std::optional<bool>> removed =
      co_await store::commit(store, [&](store::PolicyDraft& draft) {
        name = store::findProxyNameForToken(draft.base(), token);
        if (name.empty()) return std::optional<bool>();
        // Leaves without calling edit(), so nothing in the draft is altered when the address is
        // not listed.
        if (!store::hasEntry(draft.find(name)->ips, ip)) return std::optional<bool>(false);
        store::eraseEntries(&draft.edit(name)->ips, ip);
        return std::optional<bool>(true);
      });
  if (!removed) co_return failure(removed.error().message);
  // Tests the optional, not the bool in it: a removal that found no entry holds false, passes here
  // and is answered ok with "removed":false.
  if (!*removed) co_return failure("invalid token");
  co_return success(std::move(name), ip, **removed);
}

void sendPublicResult(http::Response& response, const PublicResult& result) {
  if (!result.ok) {
    reply::sendError(response, result.error, 400);
    return;
  }
  std::string body = R"({"ip":)";
  json::appendQuoted(&body, result.ip);
  body += R"(,"ok":true,"proxyName":)";
  json::appendQuoted(&body, result.proxy_name);
  // An add leaves `removed` null and the key is omitted; a removal writes it whether true or
  // false.
  if (result.removed) body += *result.removed ? R"(,"removed":true)" : R"(,"removed":false)";
  body.push_back('}');
  reply::sendJSON(response, 200, body);
}

// Kept apart from sendPublicResult(), which has no 403 of its own and does not look at
// country_refused.
void sendCountryRefusal(http::Response& response, std::string_view message) {
  reply::sendError(response, message, 403);
}

}  // namespace quaylock::selfservice
