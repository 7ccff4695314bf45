/*
 * Exercises the access decision from stored policy to final code. The first three tests fill a
 * real store with rules and settings, take a snapshot and pass it to decide() with a description
 * of who asks for which proxy. A verdict either already holds a decision or names an address whose
 * country is still needed, and the first test then completes it through a fake locator and
 * finishWithCountry(). The next two tests read the trace that decide() fills on request, checking
 * the wording of the stages and what is withheld from some readers. The last one checks, without a
 * store, how a finished decision changes once the policy is too old.
 */
#include "access/decision.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/test_support.h"
#include "store/codec.h"
#include "store/store.h"

namespace quaylock::access {
namespace {

using reply::Code;
using testing::entries;
using testing::FakeLocator;

// Switches the allowlist on even when the list is empty. ipRule({}) is therefore a rule that lists
// nobody, ending in kNoAddressesListed, and not an open rule.
store::ProxyRule ipRule(store::AllowEntries ips) {
  store::ProxyRule r;
  r.ips = std::move(ips);
  r.ip_allowlist = true;
  return r;
}

// The countries are stored as given, without checking or changing case, so a case can hand
// decide() entries such as "usa" or " x " and see how it treats them.
store::ProxyRule geoRule(std::vector<std::string> countries) {
  store::ProxyRule r;
  r.allowed_countries = std::move(countries);
  r.geo_restrict = true;
  return r;
}

// With no switch set, this ends in kOpenRule on the frp endpoint, even in strict mode.
store::ProxyRule openRule() { return store::ProxyRule{}; }

// A rule as a file written before the switches existed holds it.
store::ProxyRule oldRule(const char* record) { return **store::decodeRuleRecord(record); }

// Takes and returns the rule by value, so the helpers nest: withCaddy(withIPs(geoRule(...), ...))
// builds a rule with all three switches on.
store::ProxyRule withCaddy(store::ProxyRule r) {
  r.caddy_auth = true;
  return r;
}

// Replaces any addresses the rule already had and leaves its other switches alone, which is how a
// rule with both the address and the country check is made.
store::ProxyRule withIPs(store::ProxyRule r, store::AllowEntries ips) {
  r.ip_allowlist = true;
  r.ips = std::move(ips);
  return r;
}

// One prepared answer for the fake locator. It is keyed by the address exactly as decide() hands
// it over, so an IPv6 entry is written without brackets and in the letter case of the request.
struct Geo {
  std::string ip;
  std::string country;  // empty: the lookup fails with `error`
  std::string error;
};

struct Case {
  std::string name;
  // Three states matter here. Leaving the member out stores nothing, while
  // std::optional<store::ProxyRule>() gives an engaged outer optional with an empty inner one, so
  // the key "web" exists with a null value. Writing std::nullopt would empty the outer optional
  // and silently test the first state instead.
  std::optional<std::optional<store::ProxyRule>> rule;  // stored as "web"; inner nullopt: null rule
  std::string proxy = "web";
  // frp: remote_addr; forward-auth: the forwarded client address.
  std::string remote = "203.0.113.7:51234";
  Endpoint endpoint = Endpoint::kFrp;
  // The default lets an auth row pass the peer check just by trusting 127.0.0.1. On frp it plays
  // no part: "CaddyAuth alone does not open a rule" trusts this very address, yet the request is
  // judged by its remote address and refused.
  std::string peer = "127.0.0.1";  // forward-auth: who asks
  bool early_data = false;
  bool strict = false;
  store::AllowEntries admins;
  store::AllowEntries trusted;
  // Some rows prepare an answer although no lookup should happen. If the country stage ran too
  // early it would then succeed, and the row would fail on its code or on its list of lookups.
  std::vector<Geo> geo;
  bool geo_disabled = false;
  Code code = Code::kNoRule;
  std::string detail;
  // Left empty, this asserts that no lookup took place, which matters as much as the code for rows
  // that end before the country stage.
  std::vector<std::string> lookups;  // addresses the decision looked up, in order
};

// Every stage of both endpoints, each case by the code it ends in.
TEST(DecisionTest, Stages) {
  // Designated initialisers must follow the order of the members in Case, so a new member's
  // position matters to the rows that set it. Several rows fix the order of the stages, and moving
  // one changes an outcome. On frp an admin address wins over a missing rule; on auth the missing
  // rule wins, giving kUnknownProxy. Also on auth, a rule without CaddyAuth is settled before the
  // client address is looked at, so an empty address gives kCaddyAuthOff there and kClientMissing
  // once the switch is on.
  const std::vector<Case> cases = {
      {.name = "empty remote", .rule = openRule(), .remote = "", .code = Code::kNoClientAddress},
      {.name = "port only", .rule = openRule(), .remote = ":80", .code = Code::kNoClientAddress},
      {.name = "admin passes unknown proxy in strict mode",
       .strict = true,
       .admins = entries({"203.0.113.0/24"}),
       .code = Code::kAdminAddress},
      {.name = "admin passes empty allowlist",
       .rule = ipRule({}),
       .admins = entries({"203.0.113.7"}),
       .code = Code::kAdminAddress},
      {.name = "no rule, not strict", .code = Code::kNoRule},
      {.name = "no rule, strict", .strict = true, .code = Code::kStrictUnlisted},
      {.name = "null rule, not strict",
       .rule = std::optional<store::ProxyRule>(),
       .code = Code::kNoRule},
      {.name = "null rule, strict",
       .rule = std::optional<store::ProxyRule>(),
       .strict = true,
       .code = Code::kStrictUnlisted},
      {.name = "names match exactly",
       .rule = openRule(),
       .proxy = "Web",
       .strict = true,
       .code = Code::kStrictUnlisted},
      {.name = "name is not trimmed",
       .rule = openRule(),
       .proxy = " web",
       .strict = true,
       .code = Code::kStrictUnlisted},
      {.name = "open rule", .rule = openRule(), .strict = true, .code = Code::kOpenRule},
      {.name = "empty allowlist beats the country check",
       .rule = withIPs(geoRule({"DE"}), {}),
       .geo = {{"203.0.113.7", "DE"}},
       .code = Code::kNoAddressesListed},
      {.name = "unlisted address, no lookup",
       .rule = withIPs(geoRule({"DE"}), entries({"198.51.100.0/24"})),
       .geo = {{"203.0.113.7", "DE"}},
       .code = Code::kNotListed},
      {.name = "listed network",
       .rule = ipRule(entries({"10.0.0.1", "203.0.113.0/24"})),
       .code = Code::kListed},
      {.name = "listed IPv6 network, bracketed remote",
       .rule = ipRule(entries({"2001:db8::/64"})),
       .remote = "[2001:db8::7]:443",
       .code = Code::kListed},
      {.name = "bare address remote",
       .rule = ipRule(entries({"203.0.113.7"})),
       .remote = "203.0.113.7",
       .code = Code::kListed},
      {.name = "IPv4-mapped remote matches IPv4 entry",
       .rule = ipRule(entries({"203.0.113.7"})),
       .remote = "[::ffff:203.0.113.7]:1",
       .code = Code::kListed},
      {.name = "no usable country",
       .rule = geoRule({"usa", " x ", ""}),
       .geo = {{"203.0.113.7", "DE"}},
       .code = Code::kNoCountries},
      {.name = "GEO_DISABLE=1 allows without lookup",
       .rule = geoRule({"DE"}),
       .geo_disabled = true,
       .code = Code::kGeoDisabled},
      {.name = "GEO_DISABLE=1 after the IP stage",
       .rule = withIPs(geoRule({"DE"}), entries({"198.51.100.1"})),
       .geo_disabled = true,
       .code = Code::kNotListed},
      {.name = "lookup failure",
       .rule = geoRule({"DE"}),
       .remote = "10.1.2.3:9",
       .geo = {{"10.1.2.3", "", "IP 10.1.2.3 is not a public routable address"}},
       .code = Code::kGeoFailed,
       .detail = "IP 10.1.2.3 is not a public routable address",
       .lookups = {"10.1.2.3"}},
      {.name = "lower-case countries, allowed",
       .rule = geoRule({"us", "de"}),
       .geo = {{"203.0.113.7", "DE"}},
       .code = Code::kCountryAllowed,
       .lookups = {"203.0.113.7"}},
      {.name = "lower-case countries, refused",
       .rule = geoRule({"us", "de"}),
       .geo = {{"203.0.113.7", "FR"}},
       .code = Code::kCountryRefused,
       .detail = "FR",
       .lookups = {"203.0.113.7"}},
      {.name = "IPv6 client looked up without brackets",
       .rule = geoRule({"DE"}),
       .remote = "[2001:DB8::7]:443",
       .geo = {{"2001:DB8::7", "DE"}},
       .code = Code::kCountryAllowed,
       .lookups = {"2001:DB8::7"}},
      {.name = "both switches, both pass",
       .rule = withIPs(geoRule({"DE"}), entries({"203.0.113.0/24"})),
       .geo = {{"203.0.113.7", "DE"}},
       .code = Code::kCountryAllowed,
       .lookups = {"203.0.113.7"}},
      {.name = "trusted proxy passes a CaddyAuth rule",
       .rule = withCaddy(withIPs(geoRule({"DE"}), entries({"198.51.100.1"}))),
       .remote = "127.0.0.1:40000",
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kTrustedProxy},
      {.name = "trusted proxy judged by the allowlist without CaddyAuth",
       .rule = ipRule(entries({"198.51.100.1"})),
       .remote = "127.0.0.1:40000",
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kNotListed},
      {.name = "CaddyAuth alone does not open a rule",
       .rule = withCaddy(ipRule({})),
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kNoAddressesListed},
      {.name = "legacy rule is an IP allowlist",
       .rule = oldRule(R"({"ips":["1.2.3.4"]})"),
       .code = Code::kNotListed},
      {.name = "legacy rule with countries checks both",
       .rule = oldRule(R"({"ips":["203.0.113.7"],"allowedCountries":["de"]})"),
       .geo = {{"203.0.113.7", "FR"}},
       .code = Code::kCountryRefused,
       .detail = "FR",
       .lookups = {"203.0.113.7"}},

      // The forward-auth check asks first who asks and for what.
      {.name = "auth: peer not a trusted proxy",
       .rule = withCaddy(openRule()),
       .remote = "203.0.113.7",
       .endpoint = Endpoint::kAuth,
       .trusted = entries({"127.0.0.2"}),
       .code = Code::kUntrustedPeer},
      {.name = "auth: no proxy named",
       .proxy = "",
       .remote = "203.0.113.7",
       .endpoint = Endpoint::kAuth,
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kProxyMissing},
      {.name = "auth: no rule, even in strict mode or for an admin",
       .remote = "203.0.113.7",
       .endpoint = Endpoint::kAuth,
       .strict = true,
       .admins = entries({"203.0.113.7"}),
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kUnknownProxy},
      {.name = "auth: a rule without CaddyAuth lets through",
       .rule = ipRule({}),
       .remote = "",
       .endpoint = Endpoint::kAuth,
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kCaddyAuthOff},
      {.name = "auth: no client address",
       .rule = withCaddy(ipRule({})),
       .remote = "",
       .endpoint = Endpoint::kAuth,
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kClientMissing},
      {.name = "auth: no client address yet on early data",
       .rule = withCaddy(ipRule({})),
       .remote = "",
       .endpoint = Endpoint::kAuth,
       .early_data = true,
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kEarlyData},
      {.name = "auth: the client is judged, never the peer",
       .rule = withCaddy(ipRule(entries({"127.0.0.1"}))),
       .remote = "203.0.113.7",
       .endpoint = Endpoint::kAuth,
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kNotListed},
      {.name = "auth: a trusted proxy's own address is judged like any other",
       .rule = withCaddy(withIPs(geoRule({"DE"}), entries({"198.51.100.1"}))),
       .remote = "127.0.0.1",
       .endpoint = Endpoint::kAuth,
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kNotListed},
      {.name = "auth: a trusted proxy's own address, listed",
       .rule = withCaddy(ipRule(entries({"127.0.0.0/8"}))),
       .remote = "127.0.0.1",
       .endpoint = Endpoint::kAuth,
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kListed},
      {.name = "auth: admin client",
       .rule = withCaddy(ipRule({})),
       .remote = "203.0.113.7",
       .endpoint = Endpoint::kAuth,
       .admins = entries({"203.0.113.7"}),
       .trusted = entries({"127.0.0.1"}),
       .code = Code::kAdminAddress},
      {.name = "auth: country looked up for the client",
       .rule = withCaddy(geoRule({"DE"})),
       .remote = "203.0.113.7",
       .endpoint = Endpoint::kAuth,
       .trusted = entries({"127.0.0.1"}),
       .geo = {{"203.0.113.7", "DE"}},
       .code = Code::kCountryAllowed,
       .lookups = {"203.0.113.7"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and locator for each row keep rules, settings and recorded lookups from leaking
    // into the next one.
    store::Store store;
    store::RuleMap rules;
    // The key is "web" whatever proxy the row asks for, so rows asking for "Web" or " web" miss
    // the stored rule and show that names are compared exactly.
    if (c.rule) rules.emplace("web", *c.rule);
    store.replaceRules(rules);
    store.replaceSettings(
        {.strict_unlisted = c.strict, .admin_ips = c.admins, .trusted_proxies = c.trusted});
    FakeLocator geo;
    for (const Geo& g : c.geo) geo.answer(g.ip, g.country, g.error);

    const Config config{.geo_disabled = c.geo_disabled};
    // Taken after both replace calls, so it holds this row's rules and settings. The named
    // variable keeps the snapshot alive while decide() reads it through the reference.
    const store::Snapshot policy = store.snapshot();
    const Verdict verdict = decide({.endpoint = c.endpoint,
                                    .proxy = c.proxy,
                                    .peer = c.peer,
                                    .client = c.remote,
                                    .early_data = c.early_data},
                                   *policy, config);
    const Decision d =
        verdict.decision ? *verdict.decision
                         : finishWithCountry(verdict, geo.locateAtOnce(Context(), verdict.address));

    // Comparing the names instead of the enum values makes a failure print readable codes.
    EXPECT_EQ(reply::codeName(d.code), reply::codeName(c.code));
    EXPECT_EQ(d.detail, c.detail);
    EXPECT_EQ(geo.calls(), c.lookups);
    EXPECT_FALSE(geo.cancelledSeen());
  }
}

// What the allowlist stage names as the entry that let an address in: of
// several that hold it, one in force (never one expired, which the compiled
// list left out), and a DNS name with the time of the answer it matched by.
TEST(DecisionTest, TheAllowlistStageNamesTheEntryInForce) {
  // A fixed time, 2027-01-15T08:00:00Z in UTC, which the expected text of the last row below
  // spells out.
  const Time now{1'800'000'000, 0};
  const Time past{now.seconds - 60, 0}, soon{now.seconds + 60, 0}, later{now.seconds + 600, 0};
  // Leaving out the expiry gives a zero Time, which stands for an entry that never expires. The
  // row "one that never expires first" relies on it: such an entry is named ahead of one still
  // valid for ten minutes.
  auto entry = [](std::string ip, Time expires = {}) {
    return store::AllowEntry{std::move(ip), Time{}, "", expires};
  };
  struct Named {
    const char* what;
    store::AllowEntries ips;
    std::string stage;
  };
  const Named cases[] = {
      {"an address", {entry("198.51.100.1"), entry("203.0.113.0/24")}, "matches 203.0.113.0/24"},
      {"the expired one is passed over",
       {entry("203.0.113.7", past), entry("203.0.113.0/24", soon)},
       "matches 203.0.113.0/24"},
      {"the one expiring last",
       {entry("203.0.113.7", soon), entry("203.0.113.0/24", later)},
       "matches 203.0.113.0/24"},
      {"one that never expires first",
       {entry("203.0.113.0/24", later), entry("203.0.113.7")},
       "matches 203.0.113.7"},
      {"an address before a name",
       {entry("home.example.net"), entry("203.0.113.7")},
       "matches 203.0.113.7"},
      {"only through a name",
       {entry("other.example.net"), entry("home.example.net")},
       "203.0.113.7 is listed through home.example.net (resolved 2027-01-15T08:00:00Z)"},
  };
  // Both names have an answer, but just the one for home.example.net contains the client's
  // address, so other.example.net must be passed over. The extra 123 in its time must not show up
  // in the stage text, which stops at whole seconds.
  auto names = std::make_shared<dns::NameTable>();
  (*names)["home.example.net"] = {{"198.51.100.4", "203.0.113.7"}, Time{now.seconds, 123}};
  (*names)["other.example.net"] = {{"198.51.100.5"}, now};
  for (const Named& c : cases) {
    store::Store store;
    // Pinned before the rules go in, so that expiry is measured against the test's own time. With
    // the real clock, which entries count as expired would depend on the day the test runs.
    store.setClock([&] { return now; });
    store.replaceRules({{"web", ipRule(c.ips)}});
    store.setNames(names);
    Trace trace;
    const Verdict verdict =
        decide({.endpoint = Endpoint::kFrp, .proxy = "web", .client = "203.0.113.7:1"},
               *store.snapshot(), Config{}, &trace);
    // Stops the test here because the next line dereferences the decision. An allowlist rule
    // without a country check must be settled without a lookup.
    ASSERT_TRUE(verdict.decision) << c.what;
    EXPECT_EQ(verdict.decision->code, Code::kListed) << c.what;
    // Stays empty if the trace has no allowlist stage, and the comparison then fails, since no row
    // expects an empty text.
    std::string stage;
    for (const Stage& s : trace.stages) {
      if (s.name == "allowlist") stage = s.result;
    }
    EXPECT_EQ(stage, c.stage) << c.what;
  }
}

// The stages of the global lists, as an administrator sees them and as a
// token session does: whether they matched, never their entries or the
// peer's address.
TEST(DecisionTest, TheSettingsStagesNameEntriesOnlyWhereTheyMayBeShown) {
  store::Store store;
  // The rule needs CaddyAuth on, since the trusted proxies stage is expected in the traces below
  // and a trusted address passes on frp through that switch. Its one entry covers none of the
  // clients used here.
  store.replaceRules({{"web", withCaddy(ipRule(entries({"203.0.113.0/24"})))}});
  store.replaceSettings(
      {.admin_ips = entries({"10.9.0.0/16"}), .trusted_proxies = entries({"127.0.0.0/8"})});
  const std::string rule = "IP allowlist on, Geo Restrict off, Check in Caddy on";
  const std::string hidden = "matches an entry (shown to administrators only)";
  using Stages = std::vector<std::pair<std::string, std::string>>;
  struct Named {
    const char* what;
    CheckRecord check;
    Stages shown;
    Stages withheld;
  };
  // A trace ends with the stage that settled the request. The admin row therefore has no rule
  // stage, and the untrusted peer stops at the first stage. The allowlist line is the same in both
  // columns because it gives a count of the rule's entries and not the entries themselves.
  const Named cases[] = {
      {"an admin address",
       {.endpoint = Endpoint::kFrp, .proxy = "web", .client = "10.9.1.1:1"},
       {{"admin addresses", "matches 10.9.0.0/16"}},
       {{"admin addresses", hidden}}},
      {"frp: a trusted proxy passes",
       {.endpoint = Endpoint::kFrp, .proxy = "web", .client = "127.0.0.1:1"},
       {{"admin addresses", "no match"},
        {"rule", rule},
        {"trusted proxies", "matches 127.0.0.0/8: judged by the forward-auth check"}},
       {{"admin addresses", "no match"},
        {"rule", rule},
        {"trusted proxies", hidden + ": judged by the forward-auth check"}}},
      {"auth: a trusted proxy's own address goes on to the allowlist",
       {.endpoint = Endpoint::kAuth, .proxy = "web", .peer = "127.0.0.2", .client = "127.0.0.1"},
       {{"peer", "127.0.0.2 is a trusted proxy: its headers are believed"},
        {"admin addresses", "no match"},
        {"rule", rule},
        {"trusted proxies",
         "matches 127.0.0.0/8: not let through by the forward-auth check itself, judged like any "
         "other client"},
        {"allowlist", "no match among 1 entry"}},
       {{"peer", "the peer is a trusted proxy: its headers are believed"},
        {"admin addresses", "no match"},
        {"rule", rule},
        {"trusted proxies",
         hidden + ": not let through by the forward-auth check itself, judged like any other "
                  "client"},
        {"allowlist", "no match among 1 entry"}}},
      {"auth: an untrusted peer",
       {.endpoint = Endpoint::kAuth, .proxy = "web", .peer = "10.0.0.1", .client = "127.0.0.1"},
       {{"peer", "10.0.0.1 is not a trusted proxy"}},
       {{"peer", "the peer is not a trusted proxy"}}},
  };
  for (const Named& c : cases) {
    for (const bool shows : {true, false}) {
      // A new trace for each run, because the stages of an earlier one would otherwise be compared
      // as well. The flag changes the wording and must not change which stages appear.
      Trace trace{.shows_settings = shows};
      decide(c.check, *store.snapshot(), Config{}, &trace);
      Stages got;
      for (const Stage& s : trace.stages) got.emplace_back(s.name, s.result);
      // Compares the complete sequence, so a missing, extra or reordered stage fails too, not just
      // a wrong text.
      EXPECT_EQ(got, shows ? c.shown : c.withheld) << c.what << (shows ? "" : ", withheld");
    }
  }
}

// Past the staleness bound, what the policy lets through is refused; what it
// refuses stays refused with its own code, and frp's other operations,
// which the policy does not decide, go on.
TEST(DecisionTest, TheStalenessBoundRefusesOnlyWhatThePolicyLetsThrough) {
  struct Case {
    Code code;
    bool too_stale;
    Code out;
  };
  // The first row shows that a fresh policy leaves the code alone. The five letting-through codes
  // after it turn into kStalePolicy. The two refusals keep their code, so the reason given stays
  // the real one, and kOtherOperation is left as it is.
  const Case cases[] = {
      {Code::kListed, false, Code::kListed},
      {Code::kListed, true, Code::kStalePolicy},
      {Code::kAdminAddress, true, Code::kStalePolicy},
      {Code::kNoRule, true, Code::kStalePolicy},
      {Code::kCountryAllowed, true, Code::kStalePolicy},
      {Code::kCaddyAuthOff, true, Code::kStalePolicy},
      {Code::kNotListed, true, Code::kNotListed},
      {Code::kCountryRefused, true, Code::kCountryRefused},
      {Code::kOtherOperation, true, Code::kOtherOperation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(reply::codeName(c.code)) + (c.too_stale ? " too stale" : ""));
    const Decision out = boundedByStaleness({c.code, "de"}, c.too_stale);
    EXPECT_EQ(out.code, c.out);
    // Guards the meaning of the code as well as its value: if kStalePolicy ever counted as
    // allowing, the replacement above would refuse nobody.
    EXPECT_FALSE(out.code == Code::kStalePolicy && out.allows());
  }
}

}  // namespace
}  // namespace quaylock::access
