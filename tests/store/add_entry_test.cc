// The shared flow of adding an address: what ends it early, what the checks
// between the spans are given, and what the last span tests again. Changes
// "meanwhile" are made from inside the country check, which also shows that
// no lock is held across it.
#include "store/add_entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/offload.h"

namespace quaylock::store {
namespace {

struct FakeChecks {
  Status verdict;
  std::function<void()> during;
  int countries_asked = 0;
  int labels_asked = 0;
  std::vector<std::string> countries;

  boost::asio::awaitable<Status> country(std::string_view,
                                         const std::vector<std::string>& allowed) {
    ++countries_asked;
    countries = allowed;
    if (during) during();
    co_return verdict;
  }
  boost::asio::awaitable<std::string> label(std::string_view ip) {
    ++labels_asked;
    co_return "near " + std::string(ip);
  }
};

// A policy document that can never be written.
class UnwritableDocument : public Document {
 public:
  const std::string& name() const override { return name_; }
  Result<Read> read(bool) override { return Read{.changed = false}; }
  Status write(std::string_view) override { return fail("write policy.json: disk full"); }

 private:
  std::string name_ = "policy.json";
};

constexpr const char* kTooBroad =
    "network too broad: add a single address or a network no broader than /16 (IPv4) or /32 "
    "(IPv6)";

std::vector<std::string> entriesOf(const Store& store) {
  std::vector<std::string> out;
  if (const CompiledRule* rule = store.snapshot()->find("web")) {
    for (const AllowEntry& e : rule->rule().ips) out.push_back(e.ip);
  }
  return out;
}

TEST(AddEntryTest, OutcomesOfTheThreeSteps) {
  using Outcome = EntryAdd::Outcome;
  struct Case {
    const char* what;
    std::string ip;
    EntryBound bound = kAnyNetwork;
    std::string rule = "web";  // what `find` looks for
    Status verdict = {};
    std::function<void(Store&)> during = nullptr;
    bool unwritable = false;
    Outcome outcome = Outcome::kListed;
    std::string message = "";
    std::vector<std::string> entries = {"198.51.100.1"};
    bool checked = true;
  };
  const Case cases[] = {
      {.what = "added", .ip = "203.0.113.9", .entries = {"198.51.100.1", "203.0.113.9"}},
      {.what = "not an address",
       .ip = "203.0.113.0/33",
       .outcome = Outcome::kRefused,
       .message = "invalid CIDR: invalid CIDR address: 203.0.113.0/33",
       .checked = false},
      {.what = "beyond the bound",
       .ip = "10.0.0.0/15",
       .bound = kTokenHolderBound,
       .outcome = Outcome::kRefused,
       .message = kTooBroad,
       .checked = false},
      {.what = "any network for an administrator",
       .ip = "0.0.0.0/0",
       .entries = {"198.51.100.1", "0.0.0.0/0"}},
      {.what = "find refuses",
       .ip = "203.0.113.9",
       .rule = "other",
       .outcome = Outcome::kRefused,
       .message = "no rule other",
       .checked = false},
      {.what = "listed already", .ip = "198.51.100.1", .checked = false},
      {.what = "country refused",
       .ip = "203.0.113.9",
       .verdict = fail("not from here"),
       .outcome = Outcome::kCountryRefused,
       .message = "not from here"},
      {.what = "rule removed meanwhile",
       .ip = "203.0.113.9",
       .during = [](Store& s) { s.update([](PolicyDraft& d) { d.erase("web"); }); },
       .outcome = Outcome::kRuleGone,
       .entries = {}},
      {.what = "address added meanwhile",
       .ip = "203.0.113.9",
       .during =
           [](Store& s) {
             s.update([](PolicyDraft& d) { d.edit("web")->ips.push_back({"203.0.113.9"}); });
           },
       .entries = {"198.51.100.1", "203.0.113.9"}},
      {.what = "switch off meanwhile",
       .ip = "203.0.113.9",
       .during =
           [](Store& s) { s.update([](PolicyDraft& d) { d.edit("web")->ip_whitelist = false; }); },
       .entries = {"198.51.100.1", "203.0.113.9"}},
      {.what = "not saved",
       .ip = "203.0.113.9",
       .unwritable = true,
       .outcome = Outcome::kNotSaved,
       .message = "write policy.json: disk full"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Store> store =
        c.unwritable ? std::make_unique<Store>(std::make_unique<UnwritableDocument>(),
                                               std::make_unique<UnwritableDocument>())
                     : std::make_unique<Store>();
    ProxyRule web;
    web.ips = {{"198.51.100.1", Time{}, "old"}};
    web.ip_whitelist = true;
    web.allowed_countries = {" fr", "de", "FR"};
    store->replaceRules({{"web", web}});

    FakeChecks checks{.verdict = c.verdict};
    if (c.during) checks.during = [&] { c.during(*store); };
    const EntryAdd got = runToEnd(addEntry(
        *store, c.ip, c.bound,
        [&](const Policy& policy) -> Result<std::string> {
          if (policy.find(c.rule) == nullptr) return fail("no rule " + c.rule);
          return c.rule;
        },
        checks));

    EXPECT_EQ(got.outcome, c.outcome) << c.what;
    EXPECT_EQ(got.message, c.message) << c.what;
    EXPECT_EQ(entriesOf(*store), c.entries) << c.what;
    EXPECT_EQ(checks.countries_asked, c.checked ? 1 : 0) << c.what;
    if (c.checked) {
      EXPECT_EQ(checks.countries, (std::vector<std::string>{"FR", "DE"})) << c.what;
    }
    // The label is looked up only for an address the country check let pass.
    EXPECT_EQ(checks.labels_asked, c.checked && c.outcome != Outcome::kCountryRefused ? 1 : 0)
        << c.what;
  }
}

TEST(AddEntryTest, TheNewEntryCarriesItsLabelAndTime) {
  Store store;
  ProxyRule web;
  web.ip_whitelist = true;
  store.replaceRules({{"web", web}});
  FakeChecks checks;
  const EntryAdd got = runToEnd(addEntry(
      store, "203.0.113.9", kTokenHolderBound,
      [](const Policy&) -> Result<std::string> { return "web"; }, checks));
  ASSERT_EQ(got.outcome, EntryAdd::Outcome::kListed);
  EXPECT_EQ(got.name, "web");
  const AllowEntries& ips = store.snapshot()->find("web")->rule().ips;
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].location, "near 203.0.113.9");
  EXPECT_FALSE(ips[0].added_at.isZero());
}

// Networks are judged in the family they match, so an IPv4-mapped network
// cannot slip a broad IPv4 range past the IPv4 bound.
TEST(EntryBoundTest, TokenHoldersAddSingleAddressesAndNarrowNetworks) {
  struct Case {
    const char* ip;
    bool token_holder_may;
  };
  const Case cases[] = {
      {"203.0.113.7", true},
      {"::ffff:203.0.113.7", true},
      {"2001:db8::1", true},
      {"203.0.113.7/32", true},
      {"10.1.0.0/16", true},
      {"10.0.0.0/15", false},
      {"0.0.0.0/0", false},
      {"::ffff:10.1.0.0/112", true},   // IPv4 /16
      {"::ffff:10.0.0.0/111", false},  // IPv4 /15
      {"::ffff:0.0.0.0/96", false},    // IPv4 /0
      {"::ffff:0:0/96", false},
      {"::ffff:0.0.0.0/95", true},  // an IPv6 /95: matches no IPv4 address
      {"2001:db8::/32", true},
      {"2001:db8::1/128", true},
      {"2001:db8::/31", false},
      {"::/0", false},
  };
  for (const Case& c : cases) {
    const Status bounded = withinBound(c.ip, kTokenHolderBound);
    EXPECT_EQ(bounded.has_value(), c.token_holder_may) << c.ip;
    if (!bounded) {
      EXPECT_EQ(bounded.error().message, kTooBroad) << c.ip;
    }
    EXPECT_TRUE(withinBound(c.ip, kAnyNetwork)) << c.ip;
  }
}

}  // namespace
}  // namespace quaylock::store
