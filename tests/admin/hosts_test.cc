#include "admin/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"

namespace quaylock::admin {
namespace {

std::vector<std::string> hostsOf(store::Store& store, std::string_view name) {
  return store.snapshot()->find(name)->rule().hosts;
}

// Setting hosts: normalised, refused naming the value or the rule that
// holds a host already, and nothing changes on a refusal.
TEST(RuleHostsTest, HostsAreSetOnceEachAndRefusedNamingWhy) {
  store::Store store;
  store.replaceRules({{"web", store::ProxyRule{}}, {"api", store::ProxyRule{}}});
  ASSERT_TRUE(setRuleHosts(store, "web", {"App.Example.net", "*.example.net", "app.example.net"}));
  EXPECT_EQ(hostsOf(store, "web"), (std::vector<std::string>{"app.example.net", "*.example.net"}));

  const struct {
    const char* name;
    std::vector<std::string> hosts;
    const char* error;
  } refused[] = {
      {"api", {"ok.example.org", "bad:host"}, "hosts: \"bad:host\" is not a host name or *.name"},
      {"api",
       {"ok.example.org", "APP.example.net"},
       "host already used by rule web: app.example.net"},
      {"api", {"*.Example.net"}, "host already used by rule web: *.example.net"},
      {"gone", {"x.example.org"}, "Unknown proxy"},
  };
  for (const auto& c : refused) {
    Status set = setRuleHosts(store, c.name, c.hosts);
    ASSERT_FALSE(set) << c.error;
    EXPECT_EQ(set.error().message, c.error);
  }
  EXPECT_TRUE(hostsOf(store, "api").empty());

  // A wildcard and a name below it are two hosts; a rule may keep its own.
  ASSERT_TRUE(setRuleHosts(store, "api", {"api.example.net", "*.api.example.net"}));
  ASSERT_TRUE(setRuleHosts(store, "web", {"app.example.net", "*.example.net"}));
  // Once released, a host may move.
  ASSERT_TRUE(setRuleHosts(store, "web", {}));
  ASSERT_TRUE(setRuleHosts(store, "api", {"app.example.net"}));
  EXPECT_EQ(store.snapshot()->hosts().find("app.example.net")->rule, store.snapshot()->find("api"));
}

}  // namespace
}  // namespace quaylock::admin
