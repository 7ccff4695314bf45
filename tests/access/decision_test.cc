#include "access/decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "access/test_support.h"
#include "store/store.h"

namespace quaylock::access {
namespace {

using testing::entries;
using testing::FakeLocator;
using testing::ScopedEnv;

store::ProxyRule ipRule(store::AllowEntries ips) {
  store::ProxyRule r;
  r.ips = std::move(ips);
  r.ip_whitelist = true;
  return r;
}

store::ProxyRule geoRule(std::vector<std::string> countries) {
  store::ProxyRule r;
  r.allowed_countries = std::move(countries);
  r.geo_restrict = true;
  return r;
}

store::ProxyRule openRule() {
  store::ProxyRule r;
  r.open_access = true;
  return r;
}

store::ProxyRule withCaddy(store::ProxyRule r) {
  r.caddy_auth = true;
  return r;
}

store::ProxyRule withIPs(store::ProxyRule r, store::AllowEntries ips) {
  r.ip_whitelist = true;
  r.ips = std::move(ips);
  return r;
}

struct Geo {
  std::string ip;
  std::string country;  // empty: the lookup fails with `error`
  std::string error;
};

struct Case {
  std::string name;
  std::optional<std::optional<store::ProxyRule>> rule;  // stored as "web"; inner nullopt: null rule
  std::string proxy = "web";
  std::string remote = "203.0.113.7:51234";
  bool strict = false;
  store::AllowEntries admins;
  store::AllowEntries trusted;
  std::vector<Geo> geo;
  const char* geo_disable = nullptr;
  bool reject = false;
  std::string reason;
  std::vector<std::string> lookups;  // addresses the decision looked up, in order
};

constexpr const char* kCountryReason =
    "this whitelist only accepts IPs located in allowed countries; your IP resolves to ";

TEST(CheckUserConnTest, Stages) {
  const std::vector<Case> cases = {
      {.name = "empty remote",
       .rule = openRule(),
       .remote = "",
       .reject = true,
       .reason = "cannot resolve client address"},
      {.name = "port only",
       .rule = openRule(),
       .remote = ":80",
       .reject = true,
       .reason = "cannot resolve client address"},
      {.name = "admin passes unknown proxy in strict mode",
       .strict = true,
       .admins = entries({"203.0.113.0/24"})},
      {.name = "admin passes empty allowlist",
       .rule = ipRule({}),
       .admins = entries({"203.0.113.7"})},
      {.name = "no rule, not strict"},
      {.name = "no rule, strict",
       .strict = true,
       .reject = true,
       .reason = "proxy not in allowlist (strict mode)"},
      {.name = "null rule, not strict", .rule = std::optional<store::ProxyRule>()},
      {.name = "null rule, strict",
       .rule = std::optional<store::ProxyRule>(),
       .strict = true,
       .reject = true,
       .reason = "proxy not in allowlist (strict mode)"},
      {.name = "names match exactly",
       .rule = openRule(),
       .proxy = "Web",
       .strict = true,
       .reject = true,
       .reason = "proxy not in allowlist (strict mode)"},
      {.name = "name is not trimmed",
       .rule = openRule(),
       .proxy = " web",
       .strict = true,
       .reject = true,
       .reason = "proxy not in allowlist (strict mode)"},
      {.name = "open rule", .rule = openRule(), .strict = true},
      {.name = "empty allowlist beats the country check",
       .rule = withIPs(geoRule({"DE"}), {}),
       .geo = {{"203.0.113.7", "DE"}},
       .reject = true,
       .reason = "no IPs whitelisted for this proxy"},
      {.name = "unlisted address, no lookup",
       .rule = withIPs(geoRule({"DE"}), entries({"198.51.100.0/24"})),
       .geo = {{"203.0.113.7", "DE"}},
       .reject = true,
       .reason = "source IP not whitelisted"},
      {.name = "listed network", .rule = ipRule(entries({"10.0.0.1", "203.0.113.0/24"}))},
      {.name = "listed IPv6 network, bracketed remote",
       .rule = ipRule(entries({"2001:db8::/64"})),
       .remote = "[2001:db8::7]:443"},
      {.name = "bare address remote",
       .rule = ipRule(entries({"203.0.113.7"})),
       .remote = "203.0.113.7"},
      {.name = "IPv4-mapped remote matches IPv4 entry",
       .rule = ipRule(entries({"203.0.113.7"})),
       .remote = "[::ffff:203.0.113.7]:1"},
      {.name = "no usable country",
       .rule = geoRule({"usa", " x ", ""}),
       .geo = {{"203.0.113.7", "DE"}},
       .reject = true,
       .reason = "geo restrict enabled but no countries configured"},
      {.name = "GEO_DISABLE=1 allows without lookup", .rule = geoRule({"DE"}), .geo_disable = "1"},
      {.name = "GEO_DISABLE=1 after the IP stage",
       .rule = withIPs(geoRule({"DE"}), entries({"198.51.100.1"})),
       .geo_disable = "1",
       .reject = true,
       .reason = "source IP not whitelisted"},
      {.name = "GEO_DISABLE=true keeps lookups on",
       .rule = geoRule({"DE"}),
       .geo = {{"203.0.113.7", "FR"}},
       .geo_disable = "true",
       .reject = true,
       .reason = std::string(kCountryReason) + "FR",
       .lookups = {"203.0.113.7"}},
      {.name = "lookup failure",
       .rule = geoRule({"DE"}),
       .remote = "10.1.2.3:9",
       .geo = {{"10.1.2.3", "", "IP 10.1.2.3 is not a public routable address"}},
       .reject = true,
       .reason = "geo check failed: IP 10.1.2.3 is not a public routable address",
       .lookups = {"10.1.2.3"}},
      {.name = "lower-case countries, allowed",
       .rule = geoRule({"us", "de"}),
       .geo = {{"203.0.113.7", "DE"}},
       .lookups = {"203.0.113.7"}},
      {.name = "lower-case countries, refused",
       .rule = geoRule({"us", "de"}),
       .geo = {{"203.0.113.7", "FR"}},
       .reject = true,
       .reason = std::string(kCountryReason) + "FR",
       .lookups = {"203.0.113.7"}},
      {.name = "IPv6 client looked up without brackets",
       .rule = geoRule({"DE"}),
       .remote = "[2001:DB8::7]:443",
       .geo = {{"2001:DB8::7", "DE"}},
       .lookups = {"2001:DB8::7"}},
      {.name = "both switches, both pass",
       .rule = withIPs(geoRule({"DE"}), entries({"203.0.113.0/24"})),
       .geo = {{"203.0.113.7", "DE"}},
       .lookups = {"203.0.113.7"}},
      {.name = "trusted proxy passes a CaddyAuth rule",
       .rule = withCaddy(withIPs(geoRule({"DE"}), entries({"198.51.100.1"}))),
       .remote = "127.0.0.1:40000",
       .trusted = entries({"127.0.0.1"})},
      {.name = "trusted proxy judged by the allowlist without CaddyAuth",
       .rule = ipRule(entries({"198.51.100.1"})),
       .remote = "127.0.0.1:40000",
       .trusted = entries({"127.0.0.1"}),
       .reject = true,
       .reason = "source IP not whitelisted"},
      {.name = "CaddyAuth alone does not open a rule",
       .rule = withCaddy(ipRule({})),
       .trusted = entries({"127.0.0.1"}),
       .reject = true,
       .reason = "no IPs whitelisted for this proxy"},
      {.name = "legacy rule is an IP allowlist",
       .rule = store::ProxyRule{.ips = entries({"1.2.3.4"})},
       .reject = true,
       .reason = "source IP not whitelisted"},
      {.name = "legacy rule with countries checks both",
       .rule = store::ProxyRule{.ips = entries({"203.0.113.7"}), .allowed_countries = {"de"}},
       .geo = {{"203.0.113.7", "FR"}},
       .reject = true,
       .reason = std::string(kCountryReason) + "FR",
       .lookups = {"203.0.113.7"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("GEO_DISABLE", c.geo_disable);
    store::Store store;
    store::RuleMap rules;
    if (c.rule) rules.emplace("web", *c.rule);
    store.replaceRules(rules);
    store.replaceSettings(
        {.strict_unlisted = c.strict, .admin_ips = c.admins, .trusted_proxies = c.trusted});
    FakeLocator geo;
    for (const Geo& g : c.geo) geo.answer(g.ip, g.country, g.error);

    const Decision d = checkUserConn(*store.snapshot(), geo, c.proxy, c.remote);

    EXPECT_EQ(d.reject, c.reject);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(geo.calls(), c.lookups);
    EXPECT_FALSE(geo.cancelledSeen());
  }
}

}  // namespace
}  // namespace quaylock::access
