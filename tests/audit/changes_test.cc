// What a change of a rule or the settings records.
#include "audit/changes.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audit/line.h"

namespace quaylock::audit {
namespace {

// Each address gets an unset time and the same label, so two rules built from the same arguments
// differ in nothing.
store::ProxyRule rule(std::vector<std::string> ips, std::string token, bool allowlist = true) {
  store::ProxyRule r;
  for (std::string& ip : ips) r.ips.push_back({std::move(ip), Time{}, "Town"});
  r.token = std::move(token);
  r.ip_allowlist = allowlist;
  return r;
}

// Changes are compared as serialized text, which makes the order of the keys part of what is
// expected.
std::string text(const boost::json::value& v) { return boost::json::serialize(v); }

TEST(RuleChange, RecordsWhatChangedAndNeverAToken) {
  // Two distinct tokens, each easy to search for in the finished line, since neither run of
  // letters occurs in it otherwise.
  const std::string secret = std::string(48, 'a');
  const std::string other = std::string(48, 'b');
  store::ProxyRule countries = rule({"1.2.3.4"}, secret);
  countries.allowed_countries = {"DE", "FR"};
  countries.geo_restrict = true;
  store::ProxyRule asking = rule({"1.2.3.4"}, secret);
  asking.requests = true;
  store::ProxyRule relabelled = rule({"1.2.3.4"}, secret);
  // The address itself stays the same, so this rule must count as unchanged.
  relabelled.ips[0].location = "Elsewhere";
  struct Case {
    const char* name;
    std::optional<store::ProxyRule> before, after;
    // The text "null" is not the same as nullopt: it stands for a recorded JSON null, the side on
    // which the rule does not exist.
    std::optional<std::string> want_before, want_after;  // nullopt: nothing recorded
  } cases[] = {
      {"an address added", rule({"1.2.3.4"}, secret), rule({"1.2.3.4", "5.6.7.8"}, secret),
       R"({"ips":[]})", R"({"ips":["5.6.7.8"]})"},
      {"an address removed", rule({"1.2.3.4", "5.6.7.8"}, secret), rule({"5.6.7.8"}, secret),
       R"({"ips":["1.2.3.4"]})", R"({"ips":[]})"},
      {"the token rotated", rule({}, secret), rule({}, other), R"({"token":"set"})",
       R"({"token":"rotated"})"},
      {"the allowlist turned off", rule({"1.2.3.4"}, secret), rule({}, "", false),
       R"({"ips":["1.2.3.4"],"ipWhitelist":true,"token":"set"})",
       R"({"ips":[],"ipWhitelist":false,"token":"none"})"},
      {"the allowlist turned on", rule({}, "", false), rule({}, secret),
       R"({"ipWhitelist":false,"token":"none"})", R"({"ipWhitelist":true,"token":"issued"})"},
      {"countries", rule({"1.2.3.4"}, secret), countries,
       R"({"allowedCountries":[],"geoRestrict":false})",
       R"({"allowedCountries":["DE","FR"],"geoRestrict":true})"},
      {"a rule added", std::nullopt, countries, "null",
       R"({"ips":["1.2.3.4"],"allowedCountries":["DE","FR"],"ipWhitelist":true,)"
       R"("geoRestrict":true,"caddyAuth":false,"token":"set"})"},
      {"a rule removed", rule({}, ""), std::nullopt,
       R"({"ips":[],"allowedCountries":[],"ipWhitelist":true,"geoRestrict":false,)"
       R"("caddyAuth":false,"token":"none"})",
       "null"},
      {"requests turned on", rule({"1.2.3.4"}, secret), asking, R"({"requests":false})",
       R"({"requests":true})"},
      {"nothing changed", rule({"1.2.3.4"}, secret), rule({"1.2.3.4"}, secret), std::nullopt,
       std::nullopt},
      {"only a label changed", rule({"1.2.3.4"}, secret), relabelled, std::nullopt, std::nullopt},
      {"no rule either side", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Change> change = ruleChange(c.before, c.after);
    // Only the before side is checked for presence, and both are read further down, so a row must
    // give both texts or neither.
    ASSERT_EQ(change.has_value(), c.want_before.has_value());
    if (!change) continue;
    EXPECT_EQ(text(change->first), *c.want_before);
    EXPECT_EQ(text(change->second), *c.want_after);
    // The search covers the whole audit line, not just the two values, and looks for both tokens
    // in every row that records a change.
    const std::string line = auditLine({.before = change->first, .after = change->second}, {});
    EXPECT_EQ(line.find(secret), std::string::npos);
    EXPECT_EQ(line.find(other), std::string::npos);
  }
}

TEST(SettingsChange, FieldsThatChanged) {
  store::Settings before;
  before.admin_ips = {{"10.0.0.1", Time{}, ""}, {"10.0.0.2", Time{}, ""}};
  store::Settings after = before;
  // Equal settings give no change at all, rather than a pair of empty objects.
  EXPECT_FALSE(settingsChange(before, after));
  after.strict_unlisted = true;
  after.admin_ips = {{"10.0.0.2", Time{}, ""}, {"10.0.0.3", Time{}, ""}};
  after.trusted_proxies = {{"127.0.0.1", Time{}, ""}};
  std::optional<Change> change = settingsChange(before, after);
  ASSERT_TRUE(change);
  EXPECT_EQ(text(change->first),
            R"({"strictUnlisted":false,"adminIPs":["10.0.0.1"],"trustedProxies":[]})");
  EXPECT_EQ(text(change->second),
            R"({"strictUnlisted":true,"adminIPs":["10.0.0.3"],"trustedProxies":["127.0.0.1"]})");
}

}  // namespace
}  // namespace quaylock::audit
