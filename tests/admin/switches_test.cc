// The country endpoint tests a rule's addresses before the new list takes
// effect, and tests again when the addresses changed meanwhile.
#include "admin/switches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/offload.h"
#include "store/store.h"

namespace quaylock::admin {
namespace {

// Answers a fixed country per address; runs `during` inside the first lookup,
// standing for another request that changes the rule meanwhile.
class SteppingLocator : public geo::ImmediateLocator {
 public:
  std::map<std::string, std::string> countries;
  std::function<void()> during;
  std::function<void()> each;

  Result<geo::Location> locateAtOnce(const Context&, std::string_view ip) override {
    // The hook is emptied before it runs, so it fires on the first lookup only. When the addresses
    // are tested again, the rule is not changed a second time.
    if (during) std::exchange(during, nullptr)();
    if (each) each();
    // The answer is looked up after both hooks have run. An address without an entry fails the
    // lookup instead of answering an empty country.
    auto it = countries.find(std::string(ip));
    if (it == countries.end()) return fail("no answer");
    return geo::Location{it->second, "Somewhere"};
  }
};

class CountriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.update([](store::Draft& draft) {
      store::ProxyRule web;
      web.ips.push_back({"203.0.113.1", Time{}, ""});
      web.ip_allowlist = true;
      draft.put("web", web);
    });
    // The two addresses lie in different countries, so a list that admits the first one refuses
    // the second.
    locator_.countries = {{"203.0.113.1", "DE"}, {"203.0.113.2", "FR"}};
  }

  void addAddress(const std::string& ip) {
    store_.update([&](store::Draft& draft) { draft.edit("web")->ips.push_back({ip, Time{}, ""}); });
  }
  // Hands back the list by value, read from a fresh snapshot on every call, so a hook can look at
  // the stored rule in the middle of a test.
  std::vector<std::string> countries() const {
    return store_.snapshot()->find("web")->rule().allowed_countries;
  }

  store::Store store_;
  SteppingLocator locator_;
  Context ctx_;
};

TEST_F(CountriesTest, RefusedListNeverTakesEffect) {
  // While the addresses are tested the rule keeps its old (empty) list.
  locator_.each = [&] { EXPECT_TRUE(countries().empty()); };
  Status set = runToEnd(setRuleCountries(store_, locator_, ctx_, "web", {"fr"}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message,
            "Cannot apply countries: this whitelist only accepts IPs located in allowed "
            "countries; your IP resolves to DE");
  EXPECT_TRUE(countries().empty());
  EXPECT_FALSE(store_.snapshot()->find("web")->rule().geo_restrict);
}

TEST_F(CountriesTest, AddressAddedDuringTheTestIsTestedToo) {
  locator_.during = [&] { addAddress("203.0.113.2"); };
  Status set = runToEnd(setRuleCountries(store_, locator_, ctx_, "web", {"DE"}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message,
            "Cannot apply countries: this whitelist only accepts IPs located in allowed "
            "countries; your IP resolves to FR");
  EXPECT_TRUE(countries().empty());
}

TEST_F(CountriesTest, AppliedOnceTheAddressesPass) {
  // The address added meanwhile also resolves to DE, so the list passes although the rule changed
  // during the test.
  locator_.during = [&] { addAddress("203.0.113.3"); };
  locator_.countries["203.0.113.3"] = "DE";
  // Codes are cleaned before they are stored: " de" and "DE" become one DE, "xx" becomes XX, and
  // "deu" is left out.
  ASSERT_TRUE(
      runToEnd(setRuleCountries(store_, locator_, ctx_, "web", {" de", "DE", "xx", "deu"})));
  EXPECT_EQ(countries(), (std::vector<std::string>{"DE", "XX"}));
  const store::ProxyRule& rule = store_.snapshot()->find("web")->rule();
  EXPECT_TRUE(rule.geo_restrict);
  // Applying the list must keep the address that was added while the test ran, beside the one from
  // SetUp.
  EXPECT_EQ(rule.ips.size(), 2u);
  EXPECT_FALSE(runToEnd(setRuleCountries(store_, locator_, ctx_, "gone", {"DE"})));
}

}  // namespace
}  // namespace quaylock::admin
