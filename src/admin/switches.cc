/*
 * Changes one rule at a time from the console: its on/off switches, its allowed countries and its
 * self-service limits. A handler checks the caller's rights, reads the body, settles the proxy
 * name, runs a setter on the store, and records the change for the audit once the setter has
 * succeeded. The simple setters go through changeRule, which edits the rule in a single store
 * update and runs on a blocking-work thread. Countries take another path, because addresses must
 * be looked up first: setRuleCountries tests a snapshot, then commits if the rule still matches
 * what was tested, else starts over.
 */
#include "admin/switches.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/api_reply.h"
#include "admin/console_changes.h"
#include "admin/gate.h"
#include "admin/rights.h"
#include "base/country.h"
#include "base/offload.h"
#include "base/utf8.h"
#include "geo/countries.h"
#include "json/texts.h"
#include "store/codec.h"
#include "store/commit.h"

namespace quaylock::admin {
namespace {

using Setter = std::function<Status(store::Store&, std::string_view, bool, audit::RuleVersions*)>;

// Runs change(rule) on the rule under `name` in one update, which stores it.
template <class F>
Status changeRule(store::Store& store, std::string_view name, audit::RuleVersions* versions,
                  F&& change) {
  // The order inside the update matters: versions start before the edit and are captured after it,
  // so that the audit has the rule from both sides of the change. Passing null for versions skips
  // both steps.
  const store::StoreResult<bool> known = store.update([&](store::Draft& draft) {
    if (versions != nullptr) versions->start(draft, name);
    store::ProxyRule* rule = draft.edit(name);
    if (rule == nullptr) return false;
    change(*rule);
    if (versions != nullptr) versions->capture(draft, name);
    return true;
  });
  // Two failures are told apart here: an error means that the store could not do the update, while
  // a false value means that the update ran and found no rule of that name.
  if (!known) return std::unexpected(storeError(known.error()));
  if (!*known) return fail("Unknown proxy");
  return {};
}

// Keeps the order of the entries. setRuleCountries compares two such lists directly, so a mere
// reordering counts as a change and leads to another test.
std::vector<std::string> entryTexts(const store::ProxyRule& rule) {
  std::vector<std::string> out;
  out.reserve(rule.ips.size());
  for (const store::AllowEntry& e : rule.ips) out.push_back(e.ip);
  return out;
}

// The shared steps of the switch endpoints: rights, body, name.
boost::asio::awaitable<void> handleSwitch(Console& console, const http::Request& request,
                                          http::Response& response, const SessionInfo& caller,
                                          std::string_view key, std::string_view forbidden,
                                          Setter setter) {
  // Rights come before the body is read, so a caller without them gets the same refusal whatever
  // the body holds.
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, forbidden);
    co_return;
  }
  ProxyNameKeys keys;
  bool on = false;
  Status read = readBody(request.body(), json::type::kSwitchRequest, [&](json::ObjectReader& r) {
    readProxyName(r, &keys);
    r.readBool(key, &on);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  // proxyNameOf is given the response to fill, which is why nothing is sent here when it returns
  // no name.
  const std::optional<std::string> name = proxyNameOf(keys, response);
  if (!name) co_return;
  // This is a view into name, not a copy, so name must stay unchanged until the audit record below
  // is written.
  std::string_view trimmed = utf8::trimSpace(*name);
  if (trimmed.empty()) {
    sendError(response, "name required");
    co_return;
  }
  // The change and its save run on a blocking-work thread: the save waits
  // on the disk.
  audit::RuleVersions versions;
  // The lambda refers to locals of this coroutine, whose frame stays suspended until the awaited
  // work is done. The setter was taken by value for the same reason: it lives in the frame.
  if (Status set = co_await offload([&] { return setter(console.store, trimmed, on, &versions); });
      !set) {
    sendError(response, set.error().message);
    co_return;
  }
  // Reached after a successful set alone, so a change that failed leaves no audit record from
  // here.
  recordConsoleChange(console, request, caller, audit::action::kSwitchSet, trimmed, versions);
  sendOK(response);
}

}  // namespace

// Off and on are not mirror images. Turning off drops the token and the entries for good; turning
// on again starts with a new token and an empty list.
Status setRuleIPAllowlist(store::Store& store, std::string_view name, bool on,
                          audit::RuleVersions* versions) {
  // Made before the update: nothing slow runs while the writer lock is held.
  const std::string fresh = on ? store::genToken() : std::string();
  return changeRule(store, name, versions, [&](store::ProxyRule& rule) {
    rule.ip_allowlist = on;
    if (!on) {
      rule.token.clear();
      rule.ips.clear();
    } else if (rule.token.empty()) {
      // A token already there is kept and the fresh one is dropped, so sending "on" twice does not
      // invalidate the token in use.
      rule.token = fresh;
    }
  });
}

Status setRuleGeoRestrict(store::Store& store, std::string_view name, bool on,
                          audit::RuleVersions* versions) {
  return changeRule(store, name, versions, [&](store::ProxyRule& rule) {
    // Off keeps the countries, not enforced, for when it is on again: a
    // switch must not destroy what the operator entered.
    rule.geo_restrict = on;
  });
}

Status setRuleCaddyAuth(store::Store& store, std::string_view name, bool on,
                        audit::RuleVersions* versions) {
  return changeRule(store, name, versions, [&](store::ProxyRule& rule) { rule.caddy_auth = on; });
}

Status setRuleRequests(store::Store& store, std::string_view name, bool on,
                       audit::RuleVersions* versions) {
  // Off keeps the pending requests: they can still be answered, and expire.
  return changeRule(store, name, versions, [&](store::ProxyRule& rule) { rule.requests = on; });
}

// An absent value leaves its field as it was: no ttl with most = 5 changes the cap alone. Nothing
// is checked here, so callers must validate first, as handleAPIRuleSelfService does with
// store::selfServiceTTL and capOf.
Status setRuleSelfService(store::Store& store, std::string_view name,
                          const std::optional<std::string>& ttl, std::optional<int64_t> most,
                          audit::RuleVersions* versions) {
  return changeRule(store, name, versions, [&](store::ProxyRule& rule) {
    if (ttl) rule.self_service_ttl = *ttl;
    if (most) rule.self_service_max = *most;
  });
}

// Works optimistically: test without a lock, then commit under the condition that the tested state
// still holds. Suppose the rule holds address A when tested and B is added during the lookup; the
// commit sees two entries instead of one, returns kRetest, and the next round tests A and B. The
// arguments taken by reference must outlive the awaited call.
boost::asio::awaitable<Status> setRuleCountries(store::Store& store, geo::Locator& locator,
                                                const Context& ctx, std::string_view name,
                                                const std::vector<std::string>& countries,
                                                audit::RuleVersions* versions) {
  // Normalized once, so the list that the addresses are tested against is the very list that gets
  // stored.
  const std::vector<std::string> list = normalizeCountryList(countries);
  enum class Outcome { kApplied, kUnknown, kRetest };
  for (;;) {
    // Test the addresses the rule holds now against the new list, without
    // holding anything: a lookup may take seconds.
    std::vector<std::string> tested;
    bool tested_allowlist = false;
    {
      // The inner block lets go of the snapshot before the lookups begin; what they need is copied
      // out of it.
      store::Snapshot policy = store.snapshot();
      const store::CompiledRule* rule = policy->find(name);
      if (rule == nullptr) co_return fail("Unknown proxy");
      tested_allowlist = rule->rule().ip_allowlist;
      tested = entryTexts(rule->rule());
    }
    // With the allowlist off or an empty list there is nothing to test, so no lookup is made.
    if (tested_allowlist && !list.empty()) {
      for (const std::string& ip : tested) {
        // The first address that fails ends the whole change, before anything has been written.
        if (Status ok = co_await geo::validateIPAgainstCountries(ctx, locator, ip, list); !ok) {
          co_return fail("Cannot apply countries: " + ok.error().message);
        }
      }
    }
    // Apply only if what was tested is still what the rule holds.
    const store::StoreResult<Outcome> outcome =
        co_await store::commit(store, [&](store::Draft& draft) {
          if (versions != nullptr) versions->start(draft, name);
          const store::ProxyRule* current = draft.find(name);
          if (current == nullptr) return Outcome::kUnknown;
          // Judged on the rule as it is now. If the allowlist was turned off meanwhile, no test is
          // needed and the list is applied. If it was turned on meanwhile, tested_allowlist is
          // false and another round is forced, even when the entries are equal, because they were
          // never looked up.
          const bool needs_test = current->ip_allowlist && !list.empty();
          if (needs_test && (!tested_allowlist || entryTexts(*current) != tested)) {
            return Outcome::kRetest;
          }
          // Not checked for null: find has just shown, in this same draft, that the rule exists.
          store::ProxyRule* rule = draft.edit(name);
          rule->allowed_countries = list;
          // A list with countries also turns enforcement on. An empty list clears the countries
          // but leaves the switch as it was.
          if (!list.empty()) rule->geo_restrict = true;
          if (versions != nullptr) versions->capture(draft, name);
          return Outcome::kApplied;
        });
    if (!outcome) co_return std::unexpected(storeError(outcome.error()));
    if (*outcome == Outcome::kUnknown) co_return fail("Unknown proxy");
    // kRetest matches neither test, so the loop goes round again with a new snapshot.
    if (*outcome == Outcome::kApplied) co_return Status();
  }
}

boost::asio::awaitable<void> handleAPIRuleRestricted(Console& console, const http::Request& request,
                                                     http::Response& response,
                                                     const SessionInfo& caller) {
  // Uses the same setter as handleAPIRuleIPAllowlist and differs in the body key alone. This
  // function is not a coroutine; it hands on handleSwitch's awaitable, which starts later and
  // holds the key as a view. The key must therefore be something lasting, such as a literal, and
  // not a local string.
  return handleSwitch(console, request, response, caller, "restrictedAccess", kNeedAdminIPAllowlist,
                      setRuleIPAllowlist);
}

boost::asio::awaitable<void> handleAPIRuleIPAllowlist(Console& console,
                                                      const http::Request& request,
                                                      http::Response& response,
                                                      const SessionInfo& caller) {
  return handleSwitch(console, request, response, caller, "enabled", kNeedAdminIPAllowlist,
                      setRuleIPAllowlist);
}

boost::asio::awaitable<void> handleAPIRuleGeoRestrict(Console& console,
                                                      const http::Request& request,
                                                      http::Response& response,
                                                      const SessionInfo& caller) {
  return handleSwitch(console, request, response, caller, "enabled", kNeedAdminGeoRestrict,
                      setRuleGeoRestrict);
}

boost::asio::awaitable<void> handleAPIRuleCaddyAuth(Console& console, const http::Request& request,
                                                    http::Response& response,
                                                    const SessionInfo& caller) {
  return handleSwitch(console, request, response, caller, "enabled", kNeedAdminCaddyAuth,
                      setRuleCaddyAuth);
}

boost::asio::awaitable<void> handleAPIRuleRequests(Console& console, const http::Request& request,
                                                   http::Response& response,
                                                   const SessionInfo& caller) {
  return handleSwitch(console, request, response, caller, "enabled", kNeedAdminRequests,
                      setRuleRequests);
}

boost::asio::awaitable<void> handleAPIRuleCountries(Console& console, const http::Request& request,
                                                    http::Response& response,
                                                    const SessionInfo& caller) {
  // Repeats the steps of handleSwitch, which cannot serve here because it reads one boolean and
  // expects a setter that does not await.
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminCountries);
    co_return;
  }
  ProxyNameKeys keys;
  std::vector<std::string> countries;
  Status read = readBody(request.body(), json::type::kCountriesRequest, [&](json::ObjectReader& r) {
    readProxyName(r, &keys);
    r.readStringArray("countries", &countries);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  const std::optional<std::string> name = proxyNameOf(keys, response);
  if (!name) co_return;
  std::string_view trimmed = utf8::trimSpace(*name);
  if (trimmed.empty()) {
    sendError(response, "name required");
    co_return;
  }
  audit::RuleVersions versions;
  // Awaited directly and not through offload, since setRuleCountries is itself a coroutine that
  // suspends for its lookups and its commit.
  if (Status set = co_await setRuleCountries(console.store, console.locator, request.context(),
                                             trimmed, countries, &versions);
      !set) {
    sendError(response, set.error().message);
    co_return;
  }
  recordConsoleChange(console, request, caller, audit::action::kCountriesSet, trimmed, versions);
  sendOK(response);
}

namespace {

// "selfServiceMax": a whole number, 0 or more; nullopt when the value is
// none of these.
std::optional<int64_t> capOf(const boost::json::value& value) {
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tried. 5 is
  // taken; -1 fails the first test and is not unsigned; 9223372036854775808 is unsigned but one
  // above INT64_MAX, and the bound keeps the cast from wrapping it. 5.0 is a double and "5" a
  // string, so both give nullopt.
  if (value.is_int64() && value.get_int64() >= 0) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= uint64_t(INT64_MAX)) {
    return static_cast<int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> handleAPIRuleSelfService(Console& console,
                                                      const http::Request& request,
                                                      http::Response& response,
                                                      const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminSelfService);
    co_return;
  }
  ProxyNameKeys keys;
  std::optional<std::string> ttl;
  std::optional<boost::json::value> max_value;  // a copy: the parsed body goes with readBody
  Status read = readBody(request.body(), json::type::kSwitchRequest, [&](json::ObjectReader& r) {
    readProxyName(r, &keys);
    // A null counts as absent. An empty string does not: ttl then holds empty text and goes on to
    // the check below. The emplace comes first because readString needs a string to write into.
    if (const boost::json::value* v = r.find("selfServiceTTL"); v != nullptr && !v->is_null()) {
      ttl.emplace();
      r.readString("selfServiceTTL", &*ttl);
    }
    if (const boost::json::value* v = r.find("selfServiceMax"); v != nullptr && !v->is_null()) {
      max_value = *v;
    }
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  const std::optional<std::string> name = proxyNameOf(keys, response);
  if (!name) co_return;
  const std::string_view trimmed = utf8::trimSpace(*name);
  if (trimmed.empty()) {
    sendError(response, "proxyName required");
    co_return;
  }
  // A body with neither value is refused, so that a request which changes nothing is not audited
  // as a change.
  if (!ttl && !max_value) {
    sendError(response, "selfServiceTTL and/or selfServiceMax required", 400);
    co_return;
  }
  if (ttl) {
    // Trimmed before the check, so the text that is stored is exactly the text that was checked.
    // The parsed seconds are used for the verdict alone.
    ttl = std::string(utf8::trimSpace(*ttl));
    if (Result<std::chrono::seconds> valid = store::selfServiceTTL(*ttl); !valid) {
      sendError(response, valid.error().message, 400);
      co_return;
    }
  }
  std::optional<int64_t> most;
  if (max_value) {
    // Both values are checked before the store is touched: a good TTL sent with a bad cap changes
    // neither.
    most = capOf(*max_value);
    if (!most) {
      sendError(response, "selfServiceMax: must be a whole number, 0 or more (0 means no cap)",
                400);
      co_return;
    }
  }
  audit::RuleVersions versions;
  // One setter call stores both values in a single update, so they take effect together and share
  // one audit record.
  if (Status set = co_await offload(
          [&] { return setRuleSelfService(console.store, trimmed, ttl, most, &versions); });
      !set) {
    sendError(response, set.error().message);
    co_return;
  }
  recordConsoleChange(console, request, caller, audit::action::kRuleSelfService, trimmed, versions);
  sendOK(response);
}

}  // namespace quaylock::admin
