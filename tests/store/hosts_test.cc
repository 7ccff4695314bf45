/*
 * Takes host names from a rule's list to the lookup of a request: patterns and request values are
 * each brought to one spelling, a table picks the rule for a host, and the policy file carries the
 * list. Both spellings must agree, lower case and no final dot, or a listed host would not be
 * found. The table tests publish rules through a Store and read the table from a Snapshot, which
 * they keep while they use its pointers. Rules built in code are given names already in normal
 * form, while names read from a file are normalised on the way in.
 */
#include "store/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/codec.h"
#include "store/store.h"

namespace quaylock::store {
namespace {

// The error has to quote the refused text as it was given, so that whoever wrote the list can find
// the entry.
TEST(HostsTest, PatternsAreNamesOrWildcardsInLowerCase) {
  const struct {
    const char* text;
    const char* normalised;  // null: refused
  } cases[] = {
      {"App.Example.NET", "app.example.net"},
      {"  *.example.net ", "*.example.net"},
      {"example.net.", "example.net"},
      {"localhost", "localhost"},
      {"10.0.0.5", "10.0.0.5"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"", nullptr},
      {"*", nullptr},
      {"*.", nullptr},
      {"a.*.example.net", nullptr},
      {"**.example.net", nullptr},
      {"*example.net", nullptr},
      {"app.example.net:8080", nullptr},
      {"https://app.example.net", nullptr},
      {"-app.example.net", nullptr},
      {"app-.example.net", nullptr},
      {"app..example.net", nullptr},
      {"app_1.example.net", nullptr},
      {"[::1]", nullptr},
      {"app example.net", nullptr},
  };
  for (const auto& c : cases) {
    Result<std::string> got = normalizeHostPattern(c.text);
    if (c.normalised == nullptr) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message,
                "hosts: \"" + std::string(c.text) + "\" is not a host name or *.name");
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.normalised);
    }
  }
  // The first name has 254 characters and a label of 250, over both DNS limits, 253 for a name and
  // 63 for a label. The second has 68 in all, so only its 64-character label can get it refused.
  EXPECT_FALSE(normalizeHostPattern(std::string(250, 'a') + ".net"));
  EXPECT_FALSE(normalizeHostPattern(std::string(64, 'a') + ".net"));
  // "A.example" and "a.example." are one host once normalised, so three patterns leave two.
  EXPECT_EQ(*normalizeHostPatterns({"A.example", "a.example.", "b.example"}),
            (std::vector<std::string>{"a.example", "b.example"}));
}

// A port is cut off only when it is a number: ":8443" goes, while ":80a" makes the whole value
// name no host. IPv6 addresses give the empty answer too, with or without brackets, as does a list
// of two hosts.
TEST(HostsTest, RequestHostsLoseTheirPortAndCase) {
  const struct {
    const char* value;
    const char* host;  // "": names no listed host
  } cases[] = {
      {"App.Example.net", "app.example.net"},
      {" app.example.net:8443 ", "app.example.net"},
      {"app.example.net.", "app.example.net"},
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]:8080", ""},
      {"::1", ""},
      {"a.example, b.example", ""},
      {"app.example.net:80a", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    HostBuffer buffer;
    EXPECT_EQ(requestHost(c.value, buffer), c.host) << c.value;
  }
  HostBuffer buffer;
  // Input that is too long gets the empty answer and is not cut to fit, since a shortened name
  // could be some other listed host.
  EXPECT_EQ(requestHost(std::string(254, 'a'), buffer), "");
}

// Sets the hosts as given, without normalising them. The record test further down expects the
// caddy_auth set here in its JSON.
ProxyRule withHosts(std::vector<std::string> hosts) {
  ProxyRule r;
  r.caddy_auth = true;
  r.hosts = std::move(hosts);
  return r;
}

// Which rule a request host finds: exact before any wildcard, the longest
// wildcard of several, never the wildcard's own name.
TEST(HostsTest, TheTableFindsExactNamesFirstThenTheLongestWildcard) {
  Store store;
  store.replaceRules({{"apex", withHosts({"example.net"})},
                      {"any", withHosts({"*.example.net"})},
                      {"deep", withHosts({"*.b.example.net", "b.example.net"})},
                      {"exact", withHosts({"a.b.example.net"})},
                      {"plain", ProxyRule{}}});
  const Snapshot policy = store.snapshot();
  const HostTable& table = policy->hosts();
  // The size counts patterns, not rules: one each from apex, any and exact, two from deep and none
  // from plain.
  EXPECT_EQ(table.size(), 5u);
  const struct {
    const char* host;
    const char* rule;  // "": none
    const char* pattern;
  } cases[] = {
      {"example.net", "apex", "example.net"},
      {"x.example.net", "any", "*.example.net"},
      {"x.y.example.net", "any", "*.example.net"},
      {"b.example.net", "deep", "b.example.net"},
      {"c.b.example.net", "deep", "*.b.example.net"},
      {"a.b.example.net", "exact", "a.b.example.net"},
      {"x.a.b.example.net", "deep", "*.b.example.net"},
      {"example.org", "", ""},
      {"net", "", ""},
      {"xexample.net", "", ""},
  };
  // For x.a.b.example.net no exact name fits, a.b.example.net is listed without a wildcard and so
  // does not cover names below it, and *.b.example.net wins over the shorter *.example.net. A
  // wildcard may stand for several labels, as in x.y.example.net, but must meet the name at a dot,
  // which keeps xexample.net out.
  for (const auto& c : cases) {
    const HostTable::Choice* got = table.find(c.host);
    if (*c.rule == '\0') {
      EXPECT_EQ(got, nullptr) << c.host;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.host;
    EXPECT_EQ(*got->name, c.rule) << c.host;
    EXPECT_EQ(got->pattern, c.pattern) << c.host;
    // Compares pointers: the table leads to the snapshot's own compiled rule, not to a copy.
    EXPECT_EQ(got->rule, policy->find(c.rule)) << c.host;
  }
  ASSERT_NE(table.findPattern("*.b.example.net"), nullptr);
  // findPattern looks for the pattern as listed and does not match by wildcard, so *.example.net
  // is no answer here.
  EXPECT_EQ(table.findPattern("*.c.example.net"), nullptr);
}

// Many names, through every growth of the table: each found under its own
// rule, and names no rule lists found under none.
TEST(HostsTest, TenThousandHostsEachFindTheirRule) {
  RuleMap rules;
  // Five patterns for each of 2000 sites give the 10,000 entries expected below.
  for (int i = 0; i < 2000; ++i) {
    const std::string site = "site" + std::to_string(i) + ".example";
    rules.emplace("rule" + std::to_string(i),
                  withHosts({site, "www." + site, "*." + site, "*.apps." + site, "*.eu." + site}));
  }
  Store store;
  store.replaceRules(rules);
  const Snapshot policy = store.snapshot();
  ASSERT_EQ(policy->hosts().size(), 10000u);
  for (int i = 0; i < 2000; i += 7) {
    const std::string site = "site" + std::to_string(i) + ".example";
    const std::string rule = "rule" + std::to_string(i);
    // The last pair is the subtle one: "*.apps." does not cover "apps." itself, so that host falls
    // back to the site's wider wildcard.
    for (const auto& [host, pattern] : {std::pair{site, site},
                                        {"www." + site, "www." + site},
                                        {"a.b." + site, "*." + site},
                                        {"x.apps." + site, "*.apps." + site},
                                        {"apps." + site, "*." + site}}) {
      const HostTable::Choice* got = policy->hosts().find(host);
      ASSERT_NE(got, nullptr) << host;
      EXPECT_EQ(*got->name, rule) << host;
      EXPECT_EQ(got->pattern, pattern) << host;
    }
    // The listed name is only the beginning of this host; names are matched from their end.
    EXPECT_EQ(policy->hosts().find("site" + std::to_string(i) + ".example.org"), nullptr);
  }
}

// A change of the settings alone keeps the table; a change of a rule builds
// it again over the new rules; without hosts there is none to search.
TEST(HostsTest, TheTableFollowsTheRules) {
  Store store;
  // A store that has loaded nothing still hands out a snapshot, with an empty table.
  EXPECT_TRUE(store.snapshot()->hosts().empty());
  store.replaceRules({{"web", withHosts({"app.example.net"})}, {"other", ProxyRule{}}});
  const Snapshot before = store.snapshot();
  ASSERT_TRUE(store.update([](Draft& d) { d.editSettings().strict_unlisted = true; }));
  // Sharing one table between two snapshots works because its entries point at rules, and a
  // settings change leaves those rules as they were.
  EXPECT_EQ(store.snapshot()->hostsPtr(), before->hostsPtr());
  ASSERT_TRUE(store.update([](Draft& d) { d.edit("web")->hosts = {"new.example.net"}; }));
  const Snapshot after = store.snapshot();
  EXPECT_EQ(after->hosts().find("app.example.net"), nullptr);
  ASSERT_NE(after->hosts().find("new.example.net"), nullptr);
  // The entry must point at the rule as compiled for this snapshot; one carried over from the old
  // table would lead to the rule before the edit.
  EXPECT_EQ(after->hosts().find("new.example.net")->rule, after->find("web"));
  ASSERT_TRUE(store.update([](Draft& d) { d.edit("web")->hosts.clear(); }));
  EXPECT_TRUE(store.snapshot()->hosts().empty());
}

// The file key: written only when a rule lists hosts, read back normalised;
// a pattern that is not one, or a host two rules list, fails the file.
TEST(HostsTest, TheFileKeyIsWrittenOnlyWhenSetAndCheckedWhenRead) {
  const std::string without = R"({"proxies":{"web":{"ips":[],"caddyAuth":true}}})";
  RuleMap rules = *decodePolicyFile(without);
  const std::string before = encodePolicyFile(rules);
  EXPECT_EQ(before.find("hosts"), std::string::npos);
  rules["web"]->hosts = {"app.example.net", "*.example.net"};
  const std::string with = encodePolicyFile(rules);
  // Pins the key's place after caddyAuth and its indentation, as well as its content.
  EXPECT_NE(with.find("\"caddyAuth\": true,\n      \"hosts\": [\n        \"app.example.net\",\n"
                      "        \"*.example.net\"\n      ]"),
            std::string::npos)
      << with;
  EXPECT_EQ(*decodePolicyFile(with), rules);
  rules["web"]->hosts.clear();
  // Once the list is cleared the file is again the same to the byte, so an empty list leaves no
  // trace.
  EXPECT_EQ(encodePolicyFile(rules), before);

  EXPECT_EQ(
      (*decodePolicyFile(R"({"proxies":{"web":{"hosts":["App.Example.NET."]}}})"))["web"]->hosts,
      std::vector<std::string>{"app.example.net"});
  const struct {
    const char* file;
    const char* error;
  } bad[] = {
      {R"({"proxies":{"web":{"hosts":["a.example.net:80"]}}})",
       "hosts: \"a.example.net:80\" is not a host name or *.name"},
      {R"({"proxies":{"a":{"hosts":["x.example"]},"b":{"hosts":["*.example","X.example"]}}})",
       "host already used by rule a: x.example"},
  };
  // In the second file "X.example" clashes with rule a's "x.example" only after normalising.
  // "*.example" in front of it is no clash, though it covers that host: only equal patterns count
  // as used twice.
  for (const auto& c : bad) {
    Result<RuleMap> got = decodePolicyFile(c.file);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message, c.error);
    // Both messages quote a host from the file, and the shortened reason must not repeat it.
    EXPECT_EQ(reasonWithoutContent(got.error().message).find("example"), std::string::npos);
  }
  // A rule kept on its own (an etcd key per rule) carries its hosts too.
  ProxyRule kept = withHosts({"app.example.net", "*.example.net"});
  EXPECT_EQ(encodeRuleRecord(kept),
            R"({"ips":[],"caddyAuth":true,"hosts":["app.example.net","*.example.net"],)"
            R"("openAccess":true})");
  EXPECT_EQ(**decodeRuleRecord(encodeRuleRecord(kept)), kept);
  // A single string is refused where a list is expected, and a record read on its own has its
  // patterns checked just as a whole file has.
  EXPECT_FALSE(decodePolicyFile(R"({"proxies":{"web":{"hosts":"x.example"}}})"));
  EXPECT_FALSE(decodeRuleRecord(R"({"hosts":["*"]})"));
}

}  // namespace
}  // namespace quaylock::store
