// Forward-auth checks that name no proxy, judged by the rule listing their
// host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/decision.h"
#include "access/test_support.h"
#include "store/store.h"

namespace quaylock::access {
namespace {

using reply::Code;
using testing::entries;

// Builds a rule that takes forward-auth checks and admits only the addresses in `ips`. Fields not
// set here keep their defaults, so the list alone decides who gets in; an empty `hosts` gives a
// rule that can only be reached by naming its proxy.
store::ProxyRule guarded(std::vector<std::string> hosts, store::AllowEntries ips) {
  store::ProxyRule r;
  r.caddy_auth = true;
  r.ip_allowlist = true;
  r.ips = std::move(ips);
  r.hosts = std::move(hosts);
  return r;
}

TEST(HostRuleTest, TheHostChoosesTheRuleUnlessAProxyIsNamed) {
  const struct {
    const char* name;
    const char* proxy;
    const char* host;
    bool strict = false;
    Code code;
    const char* chosen;  // "": none
    const char* stage;   // the "rule" stage that chose, or said why none
  } cases[] = {
      {"exact", "", "app.example.net", false, Code::kListed, "app",
       "chosen by host app.example.net: app"},
      {"wildcard", "", "x.example.net", false, Code::kNotListed, "any",
       "chosen by host x.example.net (*.example.net): any"},
      {"the named proxy wins", "any", "app.example.net", false, Code::kNotListed, "", ""},
      {"a named proxy without a rule", "nope", "app.example.net", false, Code::kUnknownProxy, "",
       "none for this proxy"},
      {"no match", "", "example.org", false, Code::kProxyMissing, "",
       "no proxy named and no rule lists host example.org; strict mode off"},
      {"no match, strict", "", "example.org", true, Code::kStrictUnlisted, "",
       "no proxy named and no rule lists host example.org; strict mode on"},
      {"no host", "", "", true, Code::kStrictUnlisted, "",
       "no proxy named and no host given; strict mode on"},
  };
  store::Store store;
  // app.example.net fits both rules, the exact host of "app" and the wildcard of "any", so the
  // first case also proves that an exact host goes before a wildcard.
  store.replaceRules({{"app", guarded({"app.example.net"}, entries({"203.0.113.7"}))},
                      {"any", guarded({"*.example.net"}, entries({"198.51.100.1"}))}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.replaceSettings({.strict_unlisted = c.strict, .trusted_proxies = entries({"127.0.0.1"})});
    // Taken after the settings are replaced, so that it holds this case's strict flag. It is kept
    // in a variable because v.rule is compared below with what the same snapshot's find returns.
    const store::Snapshot policy = store.snapshot();
    Trace trace;
    const Verdict v = decide({.endpoint = Endpoint::kAuth,
                              .proxy = c.proxy,
                              .peer = "127.0.0.1",
                              .client = "203.0.113.7",
                              .host = c.host},
                             *policy, Config{}, &trace);
    ASSERT_TRUE(v.decision);
    EXPECT_EQ(reply::codeName(v.decision->code), reply::codeName(c.code));
    // A named proxy leaves this null even when its rule is found, as in "the named proxy wins",
    // where "any" still judges the client.
    if (*c.chosen == '\0') {
      EXPECT_EQ(v.chosen_by_host, nullptr);
    } else {
      ASSERT_NE(v.chosen_by_host, nullptr);
      EXPECT_EQ(*v.chosen_by_host, c.chosen);
      EXPECT_EQ(v.rule, policy->find(c.chosen));
    }
    std::string stage;
    // Keeps the first "rule" stage that has a result; later ones do not overwrite it.
    for (const Stage& s : trace.stages) {
      if (s.name == "rule" && stage.empty()) stage = s.result;
    }
    // An empty `stage` in the table means the text is not checked, not that it must be empty.
    if (*c.stage != '\0') {
      EXPECT_EQ(stage, c.stage);
    }
  }
}

// Without any rule listing hosts, a check without a proxy is answered as it
// always was, whatever its host.
TEST(HostRuleTest, WithoutHostsAMissingProxyStaysMissing) {
  // Strict mode is on, yet the answer is kProxyMissing. In the table above, where rules do list
  // hosts, the same setting gives kStrictUnlisted.
  store::Store store;
  store.replaceRules({{"web", guarded({}, entries({"203.0.113.7"}))}});
  store.replaceSettings({.strict_unlisted = true, .trusted_proxies = entries({"127.0.0.1"})});
  const Verdict v = decide({.endpoint = Endpoint::kAuth,
                            .peer = "127.0.0.1",
                            .client = "203.0.113.7",
                            .host = "web.example.net"},
                           *store.snapshot(), Config{});
  ASSERT_TRUE(v.decision);
  EXPECT_EQ(v.decision->code, Code::kProxyMissing);
  // An untrusted peer's host is never looked at.
  store.replaceRules({{"web", guarded({"web.example.net"}, entries({"203.0.113.7"}))}});
  const Verdict untrusted = decide({.endpoint = Endpoint::kAuth,
                                    .peer = "192.0.2.1",
                                    .client = "203.0.113.7",
                                    .host = "web.example.net"},
                                   *store.snapshot(), Config{});
  EXPECT_EQ(untrusted.decision->code, Code::kUntrustedPeer);
  EXPECT_EQ(untrusted.chosen_by_host, nullptr);
}

}  // namespace
}  // namespace quaylock::access
