/*
 * Carries out the console's changes to rules, their address entries and their tokens. A handler
 * checks the caller's rights, reads the JSON body, makes its change in one store commit, then
 * writes the audit record and the reply. The address handlers read the body first, because the
 * right to manage a rule depends on the name in it. The edit passed to a commit works on a draft
 * and may run again, so slow work and random values are prepared outside it. Tests made before the
 * commit can be out of date by then, so the edit repeats those that matter.
 */
#include "admin/editing.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "addr/ip.h"
#include "admin/api_reply.h"
#include "admin/console_changes.h"
#include "admin/gate.h"
#include "admin/rights.h"
#include "base/country.h"
#include "base/time.h"
#include "base/utf8.h"
#include "geo/countries.h"
#include "json/texts.h"
#include "reply/texts.h"
#include "store/add_entry.h"
#include "store/commit.h"
#include "store/entries.h"

namespace quaylock::admin {
namespace {

// Either text may be empty after trimming, and ip stays empty when the caller did not ask for it.
struct NameBody {
  std::string name;
  std::string ip;
};

// Reads "name" (or "proxyName"), and "ip" when asked to (a key the
// endpoint does not use is ignored whatever it holds), both trimmed. A body
// that does not read is answered "Invalid JSON" here.
std::optional<NameBody> readNameBody(const http::Request& request, http::Response& response,
                                     bool with_ip) {
  NameBody body;
  ProxyNameKeys keys;
  Status read = readBody(request.body(), json::type::kNameRequest, [&](json::ObjectReader& r) {
    readProxyName(r, &keys);
    if (with_ip) r.readString("ip", &body.ip);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    return std::nullopt;
  }
  // proxyNameOf is given the response so that it can answer a refused name itself; on an empty
  // result the callers just return and send nothing more.
  const std::optional<std::string> name = proxyNameOf(keys, response);
  if (!name) return std::nullopt;
  body.name = std::string(utf8::trimSpace(*name));
  body.ip = std::string(utf8::trimSpace(body.ip));
  return body;
}

// The texts as they came in the body, untrimmed; an absent key leaves its field empty, which later
// reads the same as a blank one.
struct IPAddBody {
  std::string ip;
  std::string ttl;
  std::string expires_at;
};

// The expiry an address add asks for: a lifetime ("ttl") or a time to come
// ("expiresAt"), at most one of them.
Status readExpiry(const IPAddBody& body, Time now, store::EntryTerms* terms) {
  const std::string_view ttl = utf8::trimSpace(body.ttl);
  const std::string_view at = utf8::trimSpace(body.expires_at);
  // Blank counts as not given, so a ttl of "1h" beside an expiresAt of spaces passes this test and
  // only the lifetime is used.
  if (!ttl.empty() && !at.empty()) return fail("give either ttl or expiresAt, not both");
  if (!ttl.empty()) {
    Result<std::chrono::seconds> life = store::requestedTTL(ttl);
    if (!life) return std::unexpected(life.error());
    terms->ttl = *life;
  }
  if (!at.empty()) {
    Result<Time> when = parseRFC3339(at);
    if (!when) return fail("expiresAt: " + when.error().message);
    // The time must be strictly later than now: an expiry of 12:00:00 read at exactly 12:00:00 is
    // refused.
    if (*when <= now) return fail("expiresAt: " + std::string(at) + " is not in the future");
    terms->expires_at = *when;
  }
  // Reached with neither field given as well; the terms then stay as the caller prepared them.
  return {};
}

// The flags are optional so that a key left out can be told from one sent as false;
// handleAPIRuleAdd relies on this when it picks between ipWhitelist and restrictedAccess.
struct RuleAddBody {
  std::vector<std::string> ips;
  std::vector<std::string> allowed_countries;
  std::optional<bool> ip_allowlist;
  std::optional<bool> geo_restrict;
  std::optional<bool> restricted_access;
  std::optional<bool> caddy_auth;
  std::optional<bool> requests;
};

// The reply to a change of a named rule: the error of its write, "Unknown
// proxy", or ok.
void replyToChange(http::Response& response, const store::StoreResult<bool>& known) {
  // The order of the tests matters: known holds a value only if the commit succeeded, and a false
  // value means that it succeeded but found no rule of that name.
  if (!known) {
    sendError(response, storeErrorText(known.error()));
  } else if (!*known) {
    sendError(response, "Unknown proxy");
  } else {
    sendOK(response);
  }
}

}  // namespace

boost::asio::awaitable<void> handleAPIRuleAdd(Console& console, const http::Request& request,
                                              http::Response& response, const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminAddRule);
    co_return;
  }
  RuleAddBody body;
  ProxyNameKeys keys;
  Status read = readBody(request.body(), json::type::kRuleAddRequest, [&](json::ObjectReader& r) {
    readProxyName(r, &keys);
    r.readStringArray("ips", &body.ips);
    r.readStringArray("allowedCountries", &body.allowed_countries);
    readOptionalBool(r, "ipWhitelist", &body.ip_allowlist);
    readOptionalBool(r, "geoRestrict", &body.geo_restrict);
    readOptionalBool(r, "restrictedAccess", &body.restricted_access);
    readOptionalBool(r, "caddyAuth", &body.caddy_auth);
    readOptionalBool(r, "requests", &body.requests);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  const std::optional<std::string> given = proxyNameOf(keys, response);
  if (!given) co_return;
  const std::string name(utf8::trimSpace(*given));
  if (name.empty()) {
    sendError(response, "Proxy name is required");
    co_return;
  }
  // Two rules that look alike must not be two different names.
  if (utf8::hasHidden(name)) {
    sendError(response,
              "Proxy name must not contain control, invisible or line-breaking characters");
    co_return;
  }
  // ipWhitelist wins whenever it is present, and restrictedAccess is only the fallback:
  // {"ipWhitelist": false, "restrictedAccess": true} gives false, while restrictedAccess true
  // alone gives true.
  const bool ip_allowlist = body.ip_allowlist.value_or(body.restricted_access.value_or(false));
  const bool geo_requested = body.geo_restrict.value_or(false);
  std::vector<std::string> countries = normalizeCountryList(body.allowed_countries);
  // Refuses a list of which nothing is left after normalising, when the restriction was asked for
  // by flag. An empty or absent list passes, even with geoRestrict true.
  if (geo_requested && countries.empty() && !body.allowed_countries.empty()) {
    sendError(response, "Invalid country codes");
    co_return;
  }
  // From here on only the normalised list counts, so the text that is checked is also the text
  // that is labelled and stored.
  const std::vector<std::string> ips = addr::normalizeIPList(body.ips);
  const Context& ctx = request.context();
  for (const std::string& ip : ips) {
    // The first address that fails ends the request with its own message; nothing has been written
    // at this point.
    if (Status ok = co_await geo::validateIPAgainstCountries(ctx, console.locator, ip, countries);
        !ok) {
      sendError(response, ok.error().message);
      co_return;
    }
  }
  // Saves the label lookups when the name is taken; the update tests again.
  if (console.store.snapshot()->rules().contains(name)) {
    sendError(response, "Proxy already exists");
    co_return;
  }

  // The rule is completed before the commit because the label lookups suspend, which the plain
  // lambda given to commit cannot do. All its entries share one added time.
  store::ProxyRule rule;
  const Time now = Time::now();
  for (const std::string& ip : ips) {
    std::string label = co_await geo::ipLocationForAdd(ctx, console.locator, ip);
    rule.ips.push_back({ip, now, std::move(label)});
  }
  // Naming countries turns the restriction on by itself: a list that normalises to one country
  // gives true even if geoRestrict was sent as false. This must stay ahead of the next line, which
  // moves the list away.
  rule.geo_restrict = geo_requested || !countries.empty();
  rule.allowed_countries = std::move(countries);
  rule.ip_allowlist = ip_allowlist;
  // Off unless asked; until it is on, forward auth lets every visitor through.
  rule.caddy_auth = body.caddy_auth.value_or(false);
  rule.requests = body.requests.value_or(false);
  // Only a rule with the address allowlist starts with a token; for the others it stays empty, and
  // the reply is built from that empty text.
  if (ip_allowlist) rule.token = store::genToken();
  const std::string token = rule.token;

  audit::RuleVersions versions;
  const store::StoreResult<bool> added =
      co_await store::commit(console.store, [&](store::Draft& draft) {
        versions.start(draft, name);
        // This is the test that decides. Another request may have added the name while the lookups
        // were awaited, and without it put would work on that rule's name.
        if (draft.contains(name)) return false;
        draft.put(name, rule);  // a copy: the edit may run again
        versions.capture(draft, name);
        return true;
      });
  if (!added) {
    // Three endings are told apart: the write failed, the name was taken, or the rule was added.
    // Only the last is audited and answered with the token.
    sendError(response, storeErrorText(added.error()));
  } else if (!*added) {
    sendError(response, "Proxy already exists");
  } else {
    recordConsoleChange(console, request, caller, audit::action::kRuleAdd, name, versions);
    sendOKToken(response, token);
  }
}

store::EntryTerms consoleEntryTerms(const SessionInfo& caller) {
  // A token session's entries are marked, and bounded in all with the
  // rule's self-service entries.
  const bool administrator = isAdministrator(caller);
  return {.bound = administrator ? store::kAnyNetwork : store::kTokenHolderBound,
          .names = true,
          .by_token = !administrator};
}

boost::asio::awaitable<store::EntryAdd> addConsoleEntry(
    Console& console, const http::Request& request, const SessionInfo& caller,
    const std::string& name, const std::string& ip, store::EntryTerms terms, bool* unbound) {
  geo::EntryChecks checks{request.context(), console.locator};
  // The callback picks the target rule from the policy state it is handed, so the caller's hold is
  // tested against that state and not against what the gate saw earlier.
  store::EntryAdd added = co_await store::addEntry(
      console.store, ip, terms,
      [&](const store::State& policy) -> Result<std::string> {
        if (!holdsRule(caller, policy)) {
          *unbound = true;
          // The flag carries the reason to the route, which must look at it before the outcome;
          // this text only stops the add.
          return fail("Unauthorized");
        }
        return name;  // a name no rule has comes back as kRuleGone
      },
      checks);
  co_return added;
}

boost::asio::awaitable<void> handleAPIIPAdd(Console& console, const http::Request& request,
                                            http::Response& response, const SessionInfo& caller) {
  IPAddBody body;
  ProxyNameKeys keys;
  Status read = readBody(request.body(), json::type::kNameRequest, [&](json::ObjectReader& r) {
    readProxyName(r, &keys);
    r.readString("ip", &body.ip);
    r.readString("ttl", &body.ttl);
    r.readString("expiresAt", &body.expires_at);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  const std::optional<std::string> given = proxyNameOf(keys, response);
  if (!given) co_return;
  const std::string name(utf8::trimSpace(*given));
  const std::string ip(utf8::trimSpace(body.ip));
  if (name.empty() || ip.empty()) {
    sendError(response, "name and ip required");
    co_return;
  }
  // The name is compared after trimming, in the same form in which it is passed to the add below.
  if (!mayManage(caller, name)) {
    writeJSONForbidden(response, kOnlyOwnProxy);
    co_return;
  }
  store::EntryTerms terms = consoleEntryTerms(caller);
  // The expiry is measured against the store's clock, and it is filled into terms that already
  // carry the caller's bound and mark.
  if (Status expiry = readExpiry(body, console.store.now(), &terms); !expiry) {
    sendError(response, expiry.error().message, 400);
    co_return;
  }
  bool unbound = false;  // the session's token went since the gate looked
  const store::EntryAdd added =
      co_await addConsoleEntry(console, request, caller, name, ip, terms, &unbound);
  // Tested before the switch, which would otherwise answer a lost token as an ordinary failed add
  // instead of as a missing sign-in.
  if (unbound) {
    writeUnauthorized(response);
    co_return;
  }
  switch (added.outcome) {
    case store::EntryAdd::Outcome::kListed:
      // An add can end as listed without having put anything in. The reply is ok in that case too,
      // but no audit line is written, since nothing changed.
      if (added.added) {
        // The record holds just the one address, with nothing before and the address after, rather
        // than two versions of the whole rule.
        audit::Change change = audit::ipsChange({}, {boost::json::value(ip)});
        audit::recordChange(console.audit, {.actor = actorOf(caller),
                                            .source = sourceOf(*console.store.snapshot(), request),
                                            .action = std::string(audit::action::kIPAdd),
                                            .proxy = added.name,
                                            .before = std::move(change.first),
                                            .after = std::move(change.second)});
      }
      sendOK(response);
      break;
    case store::EntryAdd::Outcome::kRuleGone:
      sendError(response, "Unknown proxy");
      break;
    default:
      // When it is not known whether the write took hold, the message is reworded so that the
      // reply does not pass for a plain failure.
      sendError(response,
                added.outcome_unknown ? reply::unknownOutcomeText(added.message) : added.message);
  }
}

boost::asio::awaitable<void> handleAPIIPRemove(Console& console, const http::Request& request,
                                               http::Response& response,
                                               const SessionInfo& caller) {
  const std::optional<NameBody> body = readNameBody(request, response, true);
  if (!body) co_return;
  const std::string& name = body->name;
  const std::string& ip = body->ip;
  if (!mayManage(caller, name)) {
    writeJSONForbidden(response, kOnlyOwnProxy);
    co_return;
  }
  bool unbound = false;  // the session's token went since the gate looked
  audit::RuleVersions versions;
  const store::StoreResult<bool> known =
      co_await store::commit(console.store, [&](store::Draft& draft) {
        versions.start(draft, name);
        const store::ProxyRule* rule = draft.find(name);
        // Assigned on each run rather than only set, so a repeated edit replaces the finding of
        // the run before it.
        unbound = !holdsRule(caller, rule);
        if (rule == nullptr || unbound) return false;
        // The draft's rule is opened for editing only if the address is there. Removing an address
        // that is not listed leaves the rule as it was and still returns true, so the reply is ok.
        if (store::hasEntry(rule->ips, ip)) store::eraseEntries(&draft.edit(name)->ips, ip);
        versions.capture(draft, name);
        return true;
      });
  // The edit returns false both for a lost token and for an unknown rule, so this must come before
  // replyToChange, which would report either one as "Unknown proxy".
  if (unbound) {
    writeUnauthorized(response);
    co_return;
  }
  if (known && *known)
    recordConsoleChange(console, request, caller, audit::action::kIPRemove, name, versions);
  replyToChange(response, known);
}

boost::asio::awaitable<void> handleAPIRuleRemove(Console& console, const http::Request& request,
                                                 http::Response& response,
                                                 const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminRemoveRule);
    co_return;
  }
  const std::optional<NameBody> body = readNameBody(request, response, false);
  if (!body) co_return;
  const std::string& name = body->name;
  audit::RuleVersions versions;
  const store::StoreStatus removed =
      co_await store::commit(console.store, [&](store::Draft& draft) {
        versions.start(draft, name);
        // The edit does not report whether the name existed, so removing an unknown rule is
        // answered with ok, unlike a token rotation, which answers "Unknown proxy".
        draft.erase(name);
        versions.capture(draft, name);
      });
  if (!removed) {
    sendError(response, storeErrorText(removed.error()));
  } else {
    recordConsoleChange(console, request, caller, audit::action::kRuleRemove, name, versions);
    sendOK(response);
  }
}

boost::asio::awaitable<void> handleAPITokenRotate(Console& console, const http::Request& request,
                                                  http::Response& response,
                                                  const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminRotate);
    co_return;
  }
  const std::optional<NameBody> body = readNameBody(request, response, false);
  if (!body) co_return;
  const std::string& name = body->name;
  // Generated once, outside the edit: if the edit runs again it stores the same token, and the
  // reply shows the one that was stored.
  const std::string token = store::genToken();
  audit::RuleVersions versions;
  const store::StoreResult<bool> known =
      co_await store::commit(console.store, [&](store::Draft& draft) {
        versions.start(draft, name);
        // A null result means that no rule has this name. Otherwise only the token is replaced,
        // whether or not the rule uses its address allowlist.
        store::ProxyRule* rule = draft.edit(name);
        if (rule == nullptr) return false;
        rule->token = token;
        versions.capture(draft, name);
        return true;
      });
  if (!known) {
    sendError(response, storeErrorText(known.error()));
  } else if (!*known) {
    sendError(response, "Unknown proxy");
  } else {
    recordConsoleChange(console, request, caller, audit::action::kTokenRotate, name, versions);
    sendOKToken(response, token);
  }
}

}  // namespace quaylock::admin
