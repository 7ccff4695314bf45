// What the compiled policy holds as time passes and DNS answers change,
// without anything being written: entries that expire leave it at their
// expiry, DNS name entries stand for the addresses last resolved, and the
// sweep removes expired entries from the stored policy.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/expiry.h"
#include "store/store.h"

namespace quaylock::store {
namespace {

Time at(int64_t seconds) { return Time{.seconds = 1'800'000'000 + seconds}; }

class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.setClock([this] { return now_; });
    ProxyRule rule;
    rule.ip_allowlist = true;
    rule.ips = {{.ip = "198.51.100.1"},
                {.ip = "198.51.100.2", .expires_at = at(10)},
                {.ip = "198.51.100.3", .expires_at = at(20), .self_service = true},
                {.ip = "Home.Example.net"}};
    RuleMap rules;
    rules.emplace("p", rule);
    ProxyRule fixed;
    fixed.ips = {{.ip = "203.0.113.1"}};
    rules.emplace("fixed", fixed);
    store_.replaceRules(std::move(rules));
    Settings settings;
    settings.admin_ips = {{.ip = "admin.example.net"}, {.ip = "192.0.2.1", .expires_at = at(5)}};
    settings.trusted_proxies = {{.ip = "192.0.2.9", .expires_at = at(30)}};
    store_.replaceSettings(std::move(settings));
  }

  bool allows(std::string_view address) const {
    return store_.snapshot()->find("p")->allowlist().contains(address);
  }
  bool admits(std::string_view address) const {
    return store_.snapshot()->settings().admins().contains(address);
  }

  Time now_ = at(0);
  Store store_;
};

TEST_F(DynamicTest, ExpiredEntriesLeaveAtTheirExpiryAndTheSweepRemovesThem) {
  const Snapshot first = store_.snapshot();
  EXPECT_EQ(first->nextExpiry(), at(5));
  EXPECT_TRUE(allows("198.51.100.2") && allows("198.51.100.3") && admits("192.0.2.1"));
  EXPECT_FALSE(first->find("fixed")->dynamic());

  now_ = at(10);  // the expiry itself no longer matches
  store_.recompile();
  EXPECT_TRUE(allows("198.51.100.1"));
  EXPECT_FALSE(allows("198.51.100.2"));
  EXPECT_TRUE(allows("198.51.100.3"));
  EXPECT_FALSE(admits("192.0.2.1"));
  EXPECT_EQ(store_.snapshot()->nextExpiry(), at(20));
  EXPECT_TRUE(store_.snapshot()->holdsExpired());
  // A rule that cannot change over time is not compiled again.
  EXPECT_EQ(store_.snapshot()->rules().at("fixed"), first->rules().at("fixed"));
  // Still stored: only the compiled form changed.
  EXPECT_EQ(store_.snapshot()->find("p")->rule().ips.size(), 4u);

  std::vector<ExpiredEntry> swept;
  ASSERT_TRUE(store_.update([&](Draft& d) { swept = removeExpired(d, store_.now()); }));
  ASSERT_EQ(swept.size(), 2u);
  EXPECT_EQ(swept[0].proxy, "p");
  EXPECT_EQ(swept[0].list, "ips");
  EXPECT_EQ(swept[0].entry.ip, "198.51.100.2");
  EXPECT_EQ(swept[1].proxy, "");
  EXPECT_EQ(swept[1].list, "adminIPs");
  EXPECT_EQ(swept[1].entry.ip, "192.0.2.1");
  const ProxyRule& left = store_.snapshot()->find("p")->rule();
  ASSERT_EQ(left.ips.size(), 3u);
  EXPECT_EQ(left.ips[1].ip, "198.51.100.3");  // the rest keep their order
  EXPECT_EQ(store_.snapshot()->settings().settings().admin_ips.size(), 1u);
  EXPECT_FALSE(store_.snapshot()->holdsExpired());

  // Nothing more to sweep: nothing changes.
  const uint64_t version = store_.version();
  ASSERT_TRUE(store_.update([&](Draft& d) { swept = removeExpired(d, store_.now()); }));
  EXPECT_TRUE(swept.empty());
  EXPECT_EQ(store_.version(), version);

  // An edit made later compiles against the time then.
  now_ = at(25);
  ASSERT_TRUE(store_.update([](Draft& d) { d.edit("p")->caddy_auth = true; }));
  EXPECT_FALSE(allows("198.51.100.3"));
  EXPECT_TRUE(store_.snapshot()->settings().trusted_proxies().contains("192.0.2.9"));
}

TEST_F(DynamicTest, ASweepOfManyRulesTakesThemABoundedNumberAtATime) {
  ASSERT_TRUE(store_.update([&](Draft& d) {
    for (const char* name : {"a", "b", "c"}) {
      ProxyRule rule;
      rule.ips.push_back({"198.51.100.9", Time{}, "", at(1)});
      d.put(name, rule);
    }
  }));
  now_ = at(30);
  std::vector<std::vector<std::string>> changes;
  for (bool more = true; more;) {
    std::vector<ExpiredEntry> swept;
    ASSERT_TRUE(store_.update([&](Draft& d) { swept = removeExpired(d, now_, 2, &more); }));
    changes.emplace_back();
    for (const ExpiredEntry& e : swept) changes.back().push_back(e.proxy);
  }
  // Two entries of "p" and two of the settings expired too; the settings
  // go with the first change.
  EXPECT_EQ(changes, (std::vector<std::vector<std::string>>{{"a", "b", "", ""}, {"c", "p", "p"}}));
}

TEST_F(DynamicTest, NameEntriesStandForTheirLastAnswer) {
  // Never resolved: matches nothing.
  EXPECT_FALSE(allows("203.0.113.50"));
  EXPECT_EQ(store_.snapshot()->resolution("home.example.net"), nullptr);

  auto names = std::make_shared<dns::NameTable>();
  (*names)["home.example.net"] = {.addresses = {"203.0.113.50", "2001:db8::50"},
                                  .resolved_at = at(1)};
  (*names)["admin.example.net"] = {.addresses = {"192.0.2.77"}, .resolved_at = at(1)};
  store_.setNames(names);
  EXPECT_TRUE(allows("203.0.113.50") && allows("2001:db8::50") && admits("192.0.2.77"));
  const dns::Resolution* home = store_.snapshot()->resolution("HOME.example.NET");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->resolved_at, at(1));
  // A rule edited afterwards keeps the answers.
  ASSERT_TRUE(store_.update([](Draft& d) { d.edit("p")->geo_restrict = true; }));
  EXPECT_TRUE(allows("203.0.113.50"));

  // A new answer replaces the old addresses; none leaves nothing.
  auto moved = std::make_shared<dns::NameTable>(*names);
  (*moved)["home.example.net"].addresses = {"203.0.113.51"};
  store_.setNames(moved);
  EXPECT_TRUE(allows("203.0.113.51"));
  EXPECT_FALSE(allows("203.0.113.50"));
  store_.setNames(std::make_shared<dns::NameTable>());
  EXPECT_FALSE(allows("203.0.113.51") || admits("192.0.2.77"));
  EXPECT_TRUE(allows("198.51.100.1"));
}

}  // namespace
}  // namespace quaylock::store
