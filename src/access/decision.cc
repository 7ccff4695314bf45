#include "access/decision.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "addr/client_ip.h"
#include "addr/ip.h"
#include "base/context.h"
#include "geo/countries.h"
#include "geo/disabled.h"

namespace quaylock::access {
namespace {

Decision allow() { return {}; }
Decision refuse(std::string reason) { return {true, std::move(reason)}; }

// What the decision uses of a rule, copied out under the read lock.
struct RuleCopy {
  bool caddy_auth = false;
  bool ip_whitelist = false;
  bool geo_restrict = false;
  store::ipEntrySlice ips;             // entry texts only; filled only when the allowlist is on
  std::vector<std::string> countries;  // as stored
};

std::optional<RuleCopy> copyRule(const store::Store& store, std::string_view proxy_name) {
  std::shared_lock lock(store.rulesMu);
  const auto it = store.rules.find(proxy_name);
  if (it == store.rules.end() || !it->second) return std::nullopt;
  const store::proxyRule& shared = *it->second;

  // The migration needs the switches and the countries only; it runs on our
  // own copy, never on the shared rule.
  store::proxyRule switches;
  switches.AllowedCountries = shared.AllowedCountries;
  switches.IPWhitelist = shared.IPWhitelist;
  switches.GeoRestrict = shared.GeoRestrict;
  switches.CaddyAuth = shared.CaddyAuth;
  switches.OpenAccess = shared.OpenAccess;
  store::migrateRuleFlags(&switches);

  RuleCopy copy;
  copy.caddy_auth = switches.CaddyAuth;
  copy.ip_whitelist = switches.IPWhitelist;
  copy.geo_restrict = switches.GeoRestrict;
  copy.countries = std::move(switches.AllowedCountries);
  if (copy.ip_whitelist) {
    // Matching reads only the entry text: AddedAt and Location stay behind.
    copy.ips.reserve(shared.IPs.size());
    for (const store::whitelistIPEntry& e : shared.IPs) copy.ips.push_back({e.IP, {}, {}});
  }
  return copy;
}

bool strictMode(const store::Store& store) {
  std::shared_lock lock(store.settingsMu);
  return store.settings.StrictUnlisted;
}

}  // namespace

Decision checkUserConn(const store::Store& store, geo::Locator& locator, std::string_view proxyName,
                       std::string_view remoteAddr) {
  const std::string address = addr::parseIPFromRemote(remoteAddr);
  if (address.empty()) return refuse("cannot resolve client address");

  // Admin addresses pass for every proxy, before any rule and in strict mode.
  if (addr::globalAdminIPMatches(store, address)) return allow();

  const std::optional<RuleCopy> rule = copyRule(store, proxyName);
  const bool strict = strictMode(store);

  if (!rule) {
    if (strict) return refuse("proxy not in allowlist (strict mode)");
    return allow();
  }

  // Traffic from a trusted reverse proxy is judged by its forward-auth check,
  // which sees the real client address.
  if (rule->caddy_auth && addr::trustedProxyMatches(store, address)) return allow();

  if (!rule->ip_whitelist && !rule->geo_restrict) return allow();

  if (rule->ip_whitelist) {
    if (rule->ips.empty()) return refuse("no IPs whitelisted for this proxy");
    if (!addr::ipMatchesAllowlist(address, rule->ips)) return refuse("source IP not whitelisted");
  }

  if (rule->geo_restrict) {
    const std::vector<std::string> countries = store::NormalizeCountryList(rule->countries);
    if (countries.empty()) return refuse("geo restrict enabled but no countries configured");
    if (geo::geoDisabled()) return allow();
    // Not tied to the caller: a lookup that has started fills the cache for
    // the next connection even if this one is gone.
    const Context never_cancelled;
    Result<geo::Location> found = locator.lookupIPAPIData(never_cancelled, address);
    if (!found) return refuse("geo check failed: " + found.error().message);
    if (!geo::CountryAllowed(found->country, &countries)) {
      return refuse(
          "this whitelist only accepts IPs located in allowed countries; your IP resolves to " +
          found->country);
    }
  }
  return allow();
}

}  // namespace quaylock::access
