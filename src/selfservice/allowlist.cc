/*
 * Turns a self-service request body into a change of the store, and the outcome into a JSON reply.
 * readPublicRequest() only parses; addAddress() and removeAddress() trim and check the fields,
 * find the rule by token inside the store operation and report through a PublicResult. Besides the
 * error text, that result carries flags the caller acts on: an unknown token, a country refusal, a
 * real change. Adds also emit an event from here, once the store has reported the address as
 * added.
 */
#include "selfservice/allowlist.h"

#include <chrono>
#include <utility>

#include "addr/ip.h"
#include "base/events.h"
#include "base/utf8.h"
#include "geo/countries.h"
#include "json/read.h"
#include "json/texts.h"
#include "json/write.h"
#include "reply/send.h"
#include "reply/texts.h"
#include "store/add_entry.h"
#include "store/commit.h"
#include "store/entries.h"

namespace quaylock::selfservice {
namespace {

PublicResult failure(std::string message) {
  PublicResult r;
  r.error = std::move(message);
  return r;
}

// No rule holds the token: to the regulator, a failed sign-in.
PublicResult invalidToken() {
  // The flag, not the text, is what callers test, so the wording carries no logic.
  PublicResult r = failure("invalid token");
  r.unknown_token = true;
  return r;
}

// An add leaves `removed` null and the reply then has no such key; false is a real answer, meaning
// that nothing matched.
PublicResult success(std::string proxy_name, std::string ip,
                     std::optional<bool> removed = std::nullopt) {
  PublicResult r;
  r.ok = true;
  r.proxy_name = std::move(proxy_name);
  r.ip = std::move(ip);
  r.removed = removed;
  return r;
}

// A new address, on its own or in place of the caller's older ones.
void tellAdded(const store::EntryAdd& added, const std::string& ip) {
  // Spares building the event when nobody wants it.
  if (!events::wanted()) return;
  events::Event event{
      .kind = added.evicted.empty() ? events::Kind::kAddressAdded : events::Kind::kAddressRenewed,
      .proxy = added.name,
      .address = ip};
  if (!added.evicted.empty()) {
    std::string previous;
    for (const store::AllowEntry& e : added.evicted)
      previous += (previous.empty() ? "" : ", ") + e.ip;
    event.fields.push_back({"previous", std::move(previous)});
  }
  // A zero time means the entry never expires, so the field is left out.
  if (!added.expires_at.isZero()) {
    event.fields.push_back({"expires_at", formatRFC3339Seconds(added.expires_at)});
  }
  events::emit(std::move(event));
}

}  // namespace

Result<PublicRequest> readPublicRequest(std::string_view body) {
  PublicRequest request;
  Status read =
      json::readBody(body, json::type::kPublicAllowlistRequest, [&](json::ObjectReader& r) {
        r.readString("token", &request.token);
        r.readString("ip", &request.ip);
        r.readString("ttl", &request.ttl);
      });
  if (!read) return std::unexpected(read.error());
  return request;
}

// The request and caller address are taken by value, so they live in the coroutine frame across
// the waits; `service` and `ctx` are references and must outlive the call.
boost::asio::awaitable<PublicResult> addAddress(SelfService& service, const Context& ctx,
                                                PublicRequest request, std::string caller_ip) {
  const std::string token(utf8::trimSpace(request.token));
  if (token.empty()) co_return failure("token required");
  // Marking the terms as self-service matters on renewal: such a request can lengthen the lifetime
  // of a listed entry but never shorten it.
  store::EntryTerms terms{.bound = store::kTokenHolderBound, .self_service = true};
  // A blank lifetime leaves terms.ttl unset. One that does not parse, or lies outside 1s to 3650d,
  // ends the call before the store is touched.
  if (const std::string_view ttl = utf8::trimSpace(request.ttl); !ttl.empty()) {
    Result<std::chrono::seconds> life = store::requestedTTL(ttl);
    if (!life) co_return failure(life.error().message);
    terms.ttl = *life;
  }
  std::string ip(utf8::trimSpace(request.ip));
  if (ip.empty()) ip = caller_ip;

  // Set from inside the callback below, whose error carries only a message and could not tell this
  // case from a switched-off rule.
  bool unknown_token = false;
  geo::EntryChecks checks{ctx, service.locator};
  const store::EntryAdd added = co_await store::addEntry(
      service.store, ip, terms,
      [&](const store::State& policy) -> Result<std::string> {
        std::string name = store::findProxyNameForToken(policy, token);
        unknown_token = name.empty();
        if (unknown_token) return fail("invalid token");
        // `name` was found in this same policy, so find() is dereferenced without a null test.
        if (!policy.find(name)->rule().ip_allowlist) {
          return fail("IP whitelist is not enabled for this proxy");
        }
        return name;
      },
      checks);
  // Must come before the switch: the failures built there leave unknown_token false, and the bad
  // token would not be counted against the caller.
  if (unknown_token) co_return invalidToken();
  switch (added.outcome) {
    case store::EntryAdd::Outcome::kListed: {
      // An outcome of kListed with `added` false is still a success, but emits no event and leaves
      // `changed` false. The event goes first because the next line moves `ip` away.
      if (added.added) tellAdded(added, ip);
      PublicResult listed = success(added.name, std::move(ip));
      listed.changed = added.added;
      listed.expires_at = added.expires_at;
      listed.evicted = added.evicted;
      co_return listed;
    }
    case store::EntryAdd::Outcome::kCountryRefused: {
      PublicResult refused = failure(added.message);
      refused.country_refused = true;
      co_return refused;
    }
    case store::EntryAdd::Outcome::kRuleGone:
      co_return failure("rule removed");
    default:
      // A save whose outcome is unknown gets its own wording, so the caller is not told flatly
      // that it failed.
      co_return failure(added.outcome_unknown ? reply::unknownOutcomeText(added.message)
                                              : added.message);
  }
}

boost::asio::awaitable<PublicResult> removeAddress(store::Store& store, PublicRequest request) {
  const std::string token(utf8::trimSpace(request.token));
  const std::string ip(utf8::trimSpace(request.ip));
  if (token.empty() || ip.empty()) co_return failure("token and ip required");
  if (Status valid = addr::validateIPCIDR(ip); !valid) co_return failure(valid.error().message);

  // Filled inside the commit and read after it, since the commit's own result has room only for
  // the optional.
  std::string name;
  // Null: no rule holds the token; else whether an entry was dropped.
  const store::StoreResult<std::optional<bool>> removed =
      co_await store::commit(store, [&](store::Draft& draft) {
        // Token lookup, entry test and erasure work on one draft, so the rule that is edited is
        // the one that held the token.
        name = store::findProxyNameForToken(draft.base(), token);
        if (name.empty()) return std::optional<bool>();
        // Returns before edit() is called, so a removal that matches nothing leaves the draft
        // alone.
        if (!store::hasEntry(draft.find(name)->ips, ip)) return std::optional<bool>(false);
        store::eraseEntries(&draft.edit(name)->ips, ip);
        return std::optional<bool>(true);
      });
  if (!removed) {
    const store::StoreError& error = removed.error();
    co_return failure(error.kind == store::StoreErrorKind::kUnknownOutcome
                          ? reply::unknownOutcomeText(error.message)
                          : error.message);
  }
  // Two layers remain once the store error is dealt with: an empty optional is an unknown token,
  // while one holding false passes this test and is answered as a success with "removed":false.
  if (!*removed) co_return invalidToken();
  PublicResult out = success(std::move(name), ip, **removed);
  out.changed = **removed;
  co_return out;
}

void sendPublicResult(http::Response& response, const PublicResult& result) {
  if (!result.ok) {
    reply::sendError(response, result.error, 400);
    return;
  }
  std::string body = "{";
  if (!result.expires_at.isZero()) {
    body += R"("expiresAt":)";
    json::appendQuoted(&body, formatRFC3339Seconds(result.expires_at));
    body.push_back(',');
  }
  body += R"("ip":)";
  json::appendQuoted(&body, result.ip);
  body += R"(,"ok":true,"proxyName":)";
  json::appendQuoted(&body, result.proxy_name);
  if (result.removed) body += *result.removed ? R"(,"removed":true)" : R"(,"removed":false)";
  body.push_back('}');
  reply::sendJSON(response, 200, body);
}

// Callers choose this by country_refused, since sendPublicResult() would answer the same result
// with 400.
void sendCountryRefusal(http::Response& response, std::string_view message) {
  reply::sendError(response, message, 403);
}

}  // namespace quaylock::selfservice
