#include "store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>

namespace quaylock::store {
namespace {

using Strings = std::vector<std::string>;

TEST(NormalizeCountryListTest, TrimsUppercasesAndKeepsTwoByteCodesOnce) {
  struct Case {
    Strings in;
    Strings out;
  };
  const Case cases[] = {
      {{" de", "DE", "usa", "u", "", "fr "}, {"DE", "FR"}},
      {{"12"}, {"12"}},
      {{}, {}},
      {{"a1", "A1", "\tnl\n"}, {"A1", "NL"}},
      // Unicode white space and upper-casing.
      {{"\xc2\xa0"
        "ch\xe3\x80\x80"},
       {"CH"}},
      {{"\xc3\xa9", "\xc3\x89"}, {"\xc3\x89"}},  // é and É are one two-byte code
      {{"\xc4\xb1\xc4\xb1"}, {"II"}},            // dotless i upper-cases to ASCII I
      {{"a\xc5\xbf"}, {"AS"}},                   // long s upper-cases to S
      {{"\xc3\x9f"}, {"\xc3\x9f"}},              // sharp s has no one-letter upper case
      // An invalid byte counts as U+FFFD, three bytes long.
      {{"\xff", "\xff\xff", "a\xff"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeCountryList(c.in), c.out);
}

TEST(MigrateRuleFlagsTest, BringsOldRulesToTheirMeaning) {
  struct Flags {
    bool ip, geo, open, caddy;
    auto operator<=>(const Flags&) const = default;
  };
  struct Case {
    Flags in;
    Strings countries;
    Flags out;
  };
  const Case cases[] = {
      // Written before the switches existed: an IP allowlist rule.
      {{false, false, false, false}, {}, {true, false, false, false}},
      {{false, false, false, true}, {"usa", " "}, {true, false, false, true}},
      {{false, false, false, false}, {"de"}, {true, true, false, false}},
      // Open rules stay open.
      {{false, false, true, false}, {"de"}, {false, false, true, false}},
      {{false, false, true, true}, {}, {false, false, true, true}},
      // A restricting switch wins over a stale open marker.
      {{true, false, true, false}, {}, {true, false, false, false}},
      {{false, true, true, true}, {"DE"}, {false, true, false, true}},
      {{true, true, false, false}, {}, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    proxyRule rule;
    rule.IPWhitelist = c.in.ip;
    rule.GeoRestrict = c.in.geo;
    rule.OpenAccess = c.in.open;
    rule.CaddyAuth = c.in.caddy;
    rule.AllowedCountries = c.countries;
    migrateRuleFlags(&rule);
    Flags got{rule.IPWhitelist, rule.GeoRestrict, rule.OpenAccess, rule.CaddyAuth};
    EXPECT_TRUE(got == c.out) << "case " << (&c - cases);
    EXPECT_EQ(rule.AllowedCountries, c.countries);
    proxyRule again = rule;
    migrateRuleFlags(&again);
    EXPECT_EQ(again, rule) << "migration is idempotent";
  }
  migrateRuleFlags(nullptr);
}

TEST(GenTokenTest, FortyEightLowerHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = genToken();
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(FindProxyNameForTokenTest, ExactTokenOnly) {
  Store store;
  proxyRule with_token;
  with_token.Token = "abcdef0123";
  proxyRule empty_token;
  store.rules["web"] = with_token;
  store.rules["none"] = std::nullopt;
  store.rules["blank"] = empty_token;
  proxyRule other;
  other.Token = "abcdef012345";
  store.rules["other"] = other;

  struct Case {
    const char* token;
    const char* name;
  };
  const Case cases[] = {
      {"abcdef0123", "web"}, {"abcdef012345", "other"}, {"ABCDEF0123", ""},
      {"abcdef012", ""},     {"abcdef01234", ""},       {"", ""},
      {"abcdef0124", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(findProxyNameForToken(store, c.token), c.name) << c.token;
}

TEST(FindProxyNameForTokenTest, EmptyTokenTakesNoLock) {
  Store store;
  std::unique_lock writer(store.rulesMu);
  auto answer = std::async(std::launch::async, [&] { return findProxyNameForToken(store, ""); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "blocked on the lock";
  EXPECT_EQ(answer.get(), "");
}

}  // namespace
}  // namespace quaylock::store
