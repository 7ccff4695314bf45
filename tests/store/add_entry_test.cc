// The shared flow of adding an address: what ends it early, what the checks
// between the spans are given, and what the last span tests again. Changes
// "meanwhile" are made from inside the country check, which also shows that
// no lock is held across it.
#include "store/add_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/offload.h"

namespace quaylock::store {
namespace {

// Drives the adding of an entry to the rule "web" in stores without a file, and compares the
// outcome, the rule's entries and how often the outside checks were asked. FakeChecks takes the
// place of the country check and the label lookup; its hook runs inside the country check, between
// the first reading of the policy and the final write, which lets a case change the rule at that
// point. The later tests fix the store's clock, so expiries and ages can be compared to the
// second. The bound on networks and the parsing of lifetimes are also tested directly.
struct FakeChecks {
  // Left at its default it lets the address pass. An error here ends the add as kCountryRefused,
  // with the error's text as the message.
  Status verdict;
  // Not cleared after use, so it runs at each country check until it is replaced.
  std::function<void()> during;
  int countries_asked = 0;
  int labels_asked = 0;
  std::vector<std::string> countries;

  boost::asio::awaitable<Status> country(std::string_view,
                                         const std::vector<std::string>& allowed) {
    ++countries_asked;
    // A copy, so the list can still be compared after the add has ended.
    countries = allowed;
    if (during) during();
    co_return verdict;
  }
  boost::asio::awaitable<std::string> label(std::string_view ip) {
    ++labels_asked;
    // Built from the address, so a test can tell that the label in an entry belongs to the address
    // that was added.
    co_return "near " + std::string(ip);
  }
};

// A policy document that can never be written.
class UnwritableDocument : public Document {
 public:
  const std::string& name() const override { return name_; }
  // Reports no change, so the store keeps the rules a test has put into it.
  Result<Read> read(bool) override { return Read{.changed = false}; }
  // This text must reach the caller of addEntry as it stands: the "not saved" case expects it as
  // the whole message.
  StoreStatus write(std::string_view) override {
    return storeFail(StoreErrorKind::kIo, "write policy.json: disk full");
  }

 private:
  std::string name_ = "policy.json";
};

// The refusal texts are compared whole, limits included, so a change of a limit or of its wording
// has to be made here too.
constexpr const char* kTooBroad =
    "network too broad: add a single address or a network no broader than /16 (IPv4) or /48 "
    "(IPv6)";
// A /16 leaves 16 free bits, which gives the 65536 addresses named in the text.
constexpr const char* kV4Total =
    "too many addresses: the entries token holders add to a rule may cover at most 65536 IPv4 "
    "addresses in all (one /16); remove some first";
constexpr const char* kV6Total =
    "too many addresses: the entries token holders add to a rule may cover at most one /48 of "
    "IPv6 in all; remove some first";

std::string tooMany(int most) {
  return "too many entries: token holders may keep at most " + std::to_string(most) +
         " entries on this rule; remove one first";
}

// Lists the addresses in the rule's own order. A missing rule gives an empty list, which is what
// the "rule removed meanwhile" case expects.
std::vector<std::string> entriesOf(const Store& store) {
  std::vector<std::string> out;
  if (const CompiledRule* rule = store.snapshot()->find("web")) {
    for (const AllowEntry& e : rule->rule().ips) out.push_back(e.ip);
  }
  return out;
}

TEST(AddEntryTest, OutcomesOfTheThreeSteps) {
  using Outcome = EntryAdd::Outcome;
  // The defaults describe an add that reaches the country check and ends as listed, so a case
  // names just what differs. The default entries are those the rule starts with: a refused or
  // unsaved add must leave them as they were.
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
    // Whether the country check is reached. False for adds that end in the first step, which
    // covers both the refusals there and an address that is listed already.
    bool checked = true;
  };
  // Removing the rule during the country check gives kRuleGone, but switching its allowlist off at
  // that point does not stop the add. The "not saved" case keeps the default entries: an entry
  // whose write failed must not come into force.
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
       .during = [](Store& s) { s.update([](Draft& d) { d.erase("web"); }); },
       .outcome = Outcome::kRuleGone,
       .entries = {}},
      {.what = "address added meanwhile",
       .ip = "203.0.113.9",
       .during =
           [](Store& s) {
             s.update([](Draft& d) { d.edit("web")->ips.push_back({"203.0.113.9"}); });
           },
       .entries = {"198.51.100.1", "203.0.113.9"}},
      {.what = "switch off meanwhile",
       .ip = "203.0.113.9",
       .during = [](Store& s) { s.update([](Draft& d) { d.edit("web")->ip_allowlist = false; }); },
       .entries = {"198.51.100.1", "203.0.113.9"}},
      {.what = "not saved",
       .ip = "203.0.113.9",
       .unwritable = true,
       .outcome = Outcome::kNotSaved,
       .message = "write policy.json: disk full"},
  };
  for (const Case& c : cases) {
    // A store built without documents has nothing to write, so its adds cannot fail on saving. The
    // other one fails at the write, after both checks have passed.
    std::unique_ptr<Store> store =
        c.unwritable ? std::make_unique<Store>(std::make_unique<UnwritableDocument>(),
                                               std::make_unique<UnwritableDocument>())
                     : std::make_unique<Store>();
    ProxyRule web;
    web.ips = {{"198.51.100.1", Time{}, "old"}};
    web.ip_allowlist = true;
    // Untidy on purpose: the check must be given FR and DE, that is trimmed, in upper case,
    // without the repeated FR and in the order of first appearance.
    web.allowed_countries = {" fr", "de", "FR"};
    store->replaceRules({{"web", web}});

    FakeChecks checks{.verdict = c.verdict};
    // Refers to the case and the store, which both outlive the add because runToEnd returns only
    // when it has finished.
    if (c.during) checks.during = [&] { c.during(*store); };
    const EntryAdd got = runToEnd(addEntry(
        *store, c.ip, c.bound,
        [&](const State& policy) -> Result<std::string> {
          // The error of this callback becomes the message of the result unchanged, and the add
          // ends before the country check.
          if (policy.find(c.rule) == nullptr) return fail("no rule " + c.rule);
          return c.rule;
        },
        checks));

    EXPECT_EQ(got.outcome, c.outcome) << c.what;
    EXPECT_EQ(got.message, c.message) << c.what;
    EXPECT_EQ(entriesOf(*store), c.entries) << c.what;
    // Counts calls as well as outcomes, so an add that asks for the country needlessly fails the
    // test even when its result is right.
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
  web.ip_allowlist = true;
  store.replaceRules({{"web", web}});
  FakeChecks checks;
  const EntryAdd got = runToEnd(addEntry(
      store, "203.0.113.9", kTokenHolderBound,
      [](const State&) -> Result<std::string> { return "web"; }, checks));
  ASSERT_EQ(got.outcome, EntryAdd::Outcome::kListed);
  EXPECT_EQ(got.name, "web");
  const AllowEntries& ips = store.snapshot()->find("web")->rule().ips;
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].location, "near 203.0.113.9");
  // This store runs on its own clock, so the test can ask no more than that a time was set.
  EXPECT_FALSE(ips[0].added_at.isZero());
}

// Networks are judged in the family they match, so an IPv4-mapped network
// cannot slip a broad IPv4 range past the IPv4 bound.
TEST(EntryBoundTest, TokenHoldersAddSingleAddressesAndNarrowNetworks) {
  struct Case {
    const char* ip;
    bool token_holder_may;
  };
  // An IPv4-mapped network is judged by its prefix less 96: /112 counts as IPv4 /16 and passes,
  // /111 counts as /15 and is refused. At /95 that no longer applies, and as an IPv6 network it is
  // narrower than /48.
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
      {"2001:db8::/48", true},
      {"2001:db8::1/128", true},
      {"2001:db8::/47", false},
      {"2001:db8::/32", false},
      {"::/0", false},
  };
  for (const Case& c : cases) {
    const Status bounded = withinBound(c.ip, kTokenHolderBound);
    EXPECT_EQ(bounded.has_value(), c.token_holder_may) << c.ip;
    if (!bounded) {
      EXPECT_EQ(bounded.error().message, kTooBroad) << c.ip;
    }
    // The same addresses all pass without a bound, which shows that the refusals above come from
    // the bound and not from the parsing.
    EXPECT_TRUE(withinBound(c.ip, kAnyNetwork)) << c.ip;
  }
}

// Lifetimes are judged by the store's clock, set by hand here.
class LifetimeTest : public ::testing::Test {
 protected:
  // Expiries and times of adding are compared for equality with values derived from this one,
  // which works because the clock stands still.
  static constexpr Time kNow{1'800'000'000, 0};
  static constexpr int64_t kHour = 3600;

  void SetUp() override {
    store_.setClock([] { return kNow; });
  }

  // A time given in seconds from kNow; a negative value lies in the past, so at(-5) is an expiry
  // that passed five seconds ago.
  static Time at(int64_t from_now) { return Time{kNow.seconds + from_now, 0}; }

  // Replaces the whole set of rules, so nothing an earlier case added is left. The allowlist is
  // switched on here whatever the given rule says.
  void putRule(ProxyRule rule) {
    rule.ip_allowlist = true;
    store_.replaceRules({{"web", std::move(rule)}});
  }
  const AllowEntries& ips() const { return store_.snapshot()->find("web")->rule().ips; }
  // Compares the text as stored, so the address must be written just as it was added. Null when it
  // is not listed.
  const AllowEntry* entry(std::string_view ip) const {
    for (const AllowEntry& e : ips()) {
      if (e.ip == ip) return &e;
    }
    return nullptr;
  }

  // The callback names "web" without looking at the policy, so refusals in these tests come from
  // the address, the terms or the totals and not from finding the rule. checks_ is shared, so its
  // counters add up over several calls.
  EntryAdd add(std::string ip, EntryTerms terms) {
    return runToEnd(addEntry(
        store_, std::move(ip), terms, [](const State&) -> Result<std::string> { return "web"; },
        checks_));
  }

  Store store_;
  FakeChecks checks_;
};

TEST_F(LifetimeTest, ANewEntryLivesForTheShorterOfTheRulesAndTheAskedLifetime) {
  using std::chrono::hours;
  // A zero time in expires means that the entry never expires.
  struct Case {
    const char* what;
    std::string rule_ttl;
    EntryTerms terms;
    Time expires;
  };
  // With 8h on the rule, asking for 2h gives 2h and asking for 48h gives 8h. An empty lifetime on
  // the rule sets no limit, so 1h asked gives 1h, and nothing asked gives a permanent entry.
  // Console entries take just what is asked for: 30h stays 30h despite the 8h.
  const Case cases[] = {
      {"self-service, rule's lifetime", "8h", {.self_service = true}, at(8 * kHour)},
      {"self-service, shorter asked", "8h", {.ttl = hours(2), .self_service = true}, at(2 * kHour)},
      {"self-service, longer asked is clamped",
       "8h",
       {.ttl = hours(48), .self_service = true},
       at(8 * kHour)},
      {"self-service, rule without one", "", {.ttl = hours(1), .self_service = true}, at(kHour)},
      {"self-service, neither", "", {.self_service = true}, Time{}},
      {"console, the rule's lifetime does not apply", "8h", {}, Time{}},
      {"console, a lifetime", "8h", {.ttl = hours(30)}, at(30 * kHour)},
      {"console, a time", "", {.expires_at = at(5)}, at(5)},
  };
  for (const Case& c : cases) {
    ProxyRule rule;
    rule.self_service_ttl = c.rule_ttl;
    putRule(rule);
    const EntryAdd got = add("203.0.113.9", c.terms);
    ASSERT_EQ(got.outcome, EntryAdd::Outcome::kListed) << c.what;
    // putRule has emptied the list before each case, so the address has to count as new and not as
    // renewed.
    EXPECT_TRUE(got.added) << c.what;
    EXPECT_EQ(got.expires_at, c.expires) << c.what;
    const AllowEntry* e = entry("203.0.113.9");
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->expires_at, c.expires) << c.what;
    EXPECT_EQ(e->self_service, c.terms.self_service) << c.what;
    EXPECT_EQ(e->added_at, kNow) << c.what;
  }
}

// Adding a listed address again: a self-service call is a heartbeat that
// only moves the expiry later; the console sets it as asked. A lifetime is
// renewed only once less than half of it remains, and otherwise nothing is
// written (the store's version stays).
TEST_F(LifetimeTest, AddingAListedAddressAgainRenewsIt) {
  using std::chrono::hours;
  // before and after are the entry's expiry around the add; where they are equal, the add must
  // have written nothing.
  struct Case {
    const char* what;
    Time before;
    EntryTerms terms;
    Time after;
  };
  // Half of the 8h lifetime is 4h: with exactly 4h left nothing happens, with one second less the
  // expiry moves to 8h. When 2h is asked for, the half is 1h. The console differs in that it may
  // shorten: 20h left with 1h asked becomes 1h, though 50 minutes left of 1h is kept. A fixed time
  // from the console skips the halving, so 50 minutes become 55.
  const Case cases[] = {
      {"heartbeat extends", at(kHour), {.self_service = true}, at(8 * kHour)},
      {"heartbeat never shortens", at(20 * kHour), {.self_service = true}, at(20 * kHour)},
      {"a shorter asked lifetime never shortens",
       at(3 * kHour),
       {.ttl = hours(1), .self_service = true},
       at(3 * kHour)},
      {"a permanent entry stays permanent", Time{}, {.self_service = true}, Time{}},
      {"console sets a shorter one", at(20 * kHour), {.ttl = hours(1)}, at(kHour)},
      {"console sets one on a permanent entry", Time{}, {.expires_at = at(60)}, at(60)},
      {"console without a lifetime changes nothing", at(kHour), {}, at(kHour)},
      {"heartbeat with more than half left", at(5 * kHour), {.self_service = true}, at(5 * kHour)},
      {"heartbeat with half left", at(4 * kHour), {.self_service = true}, at(4 * kHour)},
      {"heartbeat with less than half left",
       at(4 * kHour - 1),
       {.self_service = true},
       at(8 * kHour)},
      {"the shorter asked lifetime is the one halved",
       at(kHour),
       {.ttl = hours(2), .self_service = true},
       at(kHour)},
      {"the shorter asked lifetime, less than half left",
       at(kHour - 1),
       {.ttl = hours(2), .self_service = true},
       at(2 * kHour)},
      {"heartbeat on an expired entry", at(-5), {.self_service = true}, at(8 * kHour)},
      {"console lifetime with more than half left", at(50 * 60), {.ttl = hours(1)}, at(50 * 60)},
      {"console lifetime with less than half left", at(20 * 60), {.ttl = hours(1)}, at(kHour)},
      {"console time is set as asked", at(50 * 60), {.expires_at = at(55 * 60)}, at(55 * 60)},
  };
  for (const Case& c : cases) {
    ProxyRule rule;
    rule.self_service_ttl = "8h";
    // Marked as self-service even in the console cases, so what decides there is who calls and not
    // who made the entry. The label "old" shows below that a renewal keeps the entry's location.
    rule.ips = {{"203.0.113.9", Time{}, "old", c.before, true}};
    putRule(rule);
    // Read after putRule, so that a difference later on can come only from the add.
    const uint64_t version = store_.version();
    const EntryAdd got = add("203.0.113.9", c.terms);
    ASSERT_EQ(got.outcome, EntryAdd::Outcome::kListed) << c.what;
    EXPECT_FALSE(got.added) << c.what;
    EXPECT_EQ(got.renewed, c.after != c.before) << c.what;
    EXPECT_EQ(store_.version() != version, c.after != c.before) << c.what;
    EXPECT_EQ(got.expires_at, c.after) << c.what;
    ASSERT_EQ(ips().size(), 1u) << c.what;
    EXPECT_EQ(ips()[0].expires_at, c.after) << c.what;
    EXPECT_EQ(ips()[0].location, "old") << c.what;
    // A listed address is not checked again.
    EXPECT_EQ(checks_.countries_asked, 0) << c.what;
  }
}

TEST_F(LifetimeTest, TheCapRemovesTheSelfServiceEntriesAddedLongestAgo) {
  struct Case {
    const char* what;
    // Zero means no cap.
    int64_t most;
    std::vector<std::string> kept;
    std::vector<std::string> evicted;
  };
  // Listed out of the order they were added in, beside an entry of the
  // console, which is never counted or removed.
  const Case cases[] = {
      {"one over", 3, {"console", "203.0.113.1", "203.0.113.3", "203.0.113.9"}, {"203.0.113.2"}},
      {"cap lowered since",
       1,
       {"console", "203.0.113.9"},
       {"203.0.113.2", "203.0.113.3", "203.0.113.1"}},
      {"within the cap",
       4,
       {"console", "203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.9"},
       {}},
      {"no cap", 0, {"console", "203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.9"}, {}},
  };
  for (const Case& c : cases) {
    ProxyRule rule;
    rule.self_service_max = c.most;
    // By age the self-service entries are .2, .3 and .1. With a cap of 3 the new entry makes four,
    // so .2 goes; with a cap of 1 three have to go, and they are reported in that order. The
    // console entry is the oldest of all and stays, since it lacks the self-service mark. Those
    // kept remain in list order.
    rule.ips = {{"console", at(-9 * kHour), "", Time{}, false},
                {"203.0.113.1", at(-1 * kHour), "", Time{}, true},
                {"203.0.113.2", at(-3 * kHour), "", Time{}, true},
                {"203.0.113.3", at(-2 * kHour), "", Time{}, true}};
    putRule(rule);
    const EntryAdd got = add("203.0.113.9", {.self_service = true});
    ASSERT_EQ(got.outcome, EntryAdd::Outcome::kListed) << c.what;
    std::vector<std::string> kept, evicted;
    for (const AllowEntry& e : ips()) kept.push_back(e.ip);
    for (const AllowEntry& e : got.evicted) evicted.push_back(e.ip);
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(evicted, c.evicted) << c.what;
  }
}

// A DNS name is listed without a country check or a label: its addresses
// are judged when they are matched. Only where names are allowed.
TEST_F(LifetimeTest, DNSNamesWhereAllowed) {
  putRule({});
  // The bound on networks does not get in the way of a name, which has no prefix to judge.
  EntryAdd got = add("home.example.net", {.bound = kTokenHolderBound, .names = true});
  EXPECT_EQ(got.outcome, EntryAdd::Outcome::kListed);
  ASSERT_NE(entry("home.example.net"), nullptr);
  EXPECT_EQ(entry("home.example.net")->location, "");
  EXPECT_EQ(checks_.countries_asked, 0);
  EXPECT_EQ(checks_.labels_asked, 0);

  // Without the names flag a well-formed name gets the same answer as any other text that is not
  // an address.
  got = add("office.example.net", {});
  EXPECT_EQ(got.outcome, EntryAdd::Outcome::kRefused);
  EXPECT_EQ(got.message, "invalid IP or CIDR");
  // Allowing names does not allow malformed ones: the two dots leave an empty label between them.
  got = add("home..example.net", {.names = true});
  EXPECT_EQ(got.outcome, EntryAdd::Outcome::kRefused);
  EXPECT_EQ(got.message, "invalid IP or CIDR");
}

// What token holders add to a rule is bounded in all, by the address space
// of each family and by the count, whichever way they add; administrators
// and entries without a mark are not counted, and a listed entry is renewed
// whatever the totals say.
TEST_F(LifetimeTest, TokenHoldersEntriesAreBoundedInAll) {
  // Who an entry counts for: kSelfService sets self_service, kSession sets by_token, and kAdmin
  // sets neither, which is also how unmarked entries look.
  enum Mark { kAdmin, kSelfService, kSession };
  // Each entry is one second younger than the one before, starting an hour ago, so the first in a
  // list is the first to be removed when room is made.
  const auto entries = [](Mark mark, std::vector<std::string> ips) {
    AllowEntries out;
    for (std::string& ip : ips) {
      out.push_back({.ip = std::move(ip),
                     .added_at = at(-kHour + static_cast<int64_t>(out.size())),
                     .self_service = mark == kSelfService,
                     .by_token = mark == kSession});
    }
    return out;
  };
  const auto many = [&](Mark mark, int n) {
    std::vector<std::string> ips;
    // The last part starts again after 249, which keeps the addresses valid and distinct: entry
    // 255 is 10.0.1.5. Together 256 single addresses are far below 65536, so these cases are
    // refused for the count and not for the space.
    for (int i = 0; i < n; ++i)
      ips.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    return entries(mark, ips);
  };
  const EntryTerms self_service{.bound = kTokenHolderBound, .self_service = true};
  const EntryTerms session{.bound = kTokenHolderBound, .names = true, .by_token = true};
  // Leaves the bound at its default, which is why an administrator may add a /8 here.
  const EntryTerms admin{.names = true};
  struct Case {
    const char* what;
    AllowEntries before;
    std::string ip;
    EntryTerms terms;
    std::string refused = "";             // empty: listed
    int64_t most = 0;                     // the rule's selfServiceMax
    std::vector<std::string> after = {};  // when listed: the rule's entries
    AllowEntries meanwhile = {};          // added while the country check runs
  };
  // Two /17 are 32768 addresses each and fill the 65536 exactly; a /24 added meanwhile makes 65792
  // and is refused. The two IPv6 halves add up to 2^128, which would wrap to zero in 128 bits.
  // Space is counted after room has been made: with a cap of 1 the old /16 goes and the new one
  // fits. Without a cap nothing is removed, and the default count of 256 refuses.
  const Case cases[] = {
      {"a second /16 by self-service", entries(kSelfService, {"11.0.0.0/16"}), "11.1.0.0/16",
       self_service, kV4Total},
      {"a second /16 in a session", entries(kSession, {"11.0.0.0/16"}), "11.1.0.0/16", session,
       kV4Total},
      {"a session step after self-service", entries(kSelfService, {"11.0.0.0/16"}), "11.1.0.0/16",
       session, kV4Total},
      {"one address past a /16", entries(kSession, {"11.0.0.0/16"}), "203.0.113.9", session,
       kV4Total},
      {"an IPv4-mapped network counts as IPv4", entries(kSession, {"11.0.0.0/17"}),
       "::ffff:11.1.0.0/112", session, kV4Total},
      {"two halves fill the /16",
       entries(kSession, {"11.0.0.0/17"}),
       "11.1.0.0/17",
       session,
       "",
       0,
       {"11.0.0.0/17", "11.1.0.0/17"}},
      {"a second /48", entries(kSelfService, {"2001:db8::/48"}), "2001:db8:1::/48", self_service,
       kV6Total},
      {"two halves fill the /48",
       entries(kSelfService, {"2001:db8::/49"}),
       "2001:db8:1::/49",
       self_service,
       "",
       0,
       {"2001:db8::/49", "2001:db8:1::/49"}},
      {"hand-marked broad entries do not wrap the sum", entries(kSelfService, {"::/1", "8000::/1"}),
       "2001:db8::1", session, kV6Total},
      {"the families are apart",
       entries(kSession, {"11.0.0.0/16"}),
       "2001:db8::/48",
       session,
       "",
       0,
       {"11.0.0.0/16", "2001:db8::/48"}},
      {"administrators' and unmarked entries are not counted",
       entries(kAdmin, {"0.0.0.0/0", "11.0.0.0/16"}),
       "12.0.0.0/16",
       session,
       "",
       0,
       {"0.0.0.0/0", "11.0.0.0/16", "12.0.0.0/16"}},
      {"an administrator is not bounded",
       entries(kSession, {"11.0.0.0/16"}),
       "12.0.0.0/8",
       admin,
       "",
       0,
       {"11.0.0.0/16", "12.0.0.0/8"}},
      {"a session at the default count", many(kSession, 256), "203.0.113.9", session, tooMany(256)},
      {"self-service at the default count", many(kSelfService, 256), "203.0.113.9", self_service,
       tooMany(256)},
      {"a session at selfServiceMax", entries(kSession, {"203.0.113.1", "203.0.113.2"}),
       "203.0.113.9", session, tooMany(2), 2},
      {"self-service at selfServiceMax makes room",
       entries(kSelfService, {"203.0.113.1", "203.0.113.2"}),
       "203.0.113.9",
       self_service,
       "",
       2,
       {"203.0.113.2", "203.0.113.9"}},
      {"self-service cannot push out a session's entries",
       entries(kSession, {"203.0.113.1", "203.0.113.2"}), "203.0.113.9", self_service, tooMany(2),
       2},
      {"making room frees the space",
       entries(kSelfService, {"11.0.0.0/16"}),
       "11.1.0.0/16",
       self_service,
       "",
       1,
       {"11.1.0.0/16"}},
      {"DNS names count as entries", entries(kSession, {"one.example.net", "two.example.net"}),
       "three.example.net", session, tooMany(2), 2},
      {"a DNS name covers no addresses",
       entries(kSession, {"11.0.0.0/16"}),
       "home.example.net",
       session,
       "",
       0,
       {"11.0.0.0/16", "home.example.net"}},
      {"renewing a listed entry past the bound",
       entries(kSession, {"11.0.0.0/16", "11.1.0.0/16"}),
       "11.1.0.0/16",
       {.bound = kTokenHolderBound, .ttl = std::chrono::hours(1), .by_token = true},
       "",
       0,
       {"11.0.0.0/16", "11.1.0.0/16"}},
      {"the bound reached while the country check ran",
       entries(kSession, {"11.0.0.0/17"}),
       "11.1.0.0/17",
       session,
       kV4Total,
       0,
       {},
       entries(kSession, {"11.2.0.0/24"})},
  };
  for (const Case& c : cases) {
    ProxyRule rule;
    rule.ips = c.before;
    rule.self_service_max = c.most;
    putRule(rule);
    // Clears the counters and also the hook, which would otherwise add an earlier case's entries
    // to this one.
    checks_ = FakeChecks{};
    if (!c.meanwhile.empty()) {
      checks_.during = [&] {
        store_.update([&](Draft& d) {
          for (const AllowEntry& e : c.meanwhile) d.edit("web")->ips.push_back(e);
        });
      };
    }
    // A copy taken before the add, so that the comparison after a refusal is with the old entries
    // and not with the current list again.
    const AllowEntries in_force = ips();
    const EntryAdd got = add(c.ip, c.terms);
    if (!c.refused.empty()) {
      EXPECT_EQ(got.outcome, EntryAdd::Outcome::kRefused) << c.what;
      EXPECT_EQ(got.message, c.refused) << c.what;
      // Room must not be made for an entry that is then refused, or the rule would lose entries
      // and gain nothing.
      EXPECT_TRUE(got.evicted.empty()) << c.what;
      // Refused before the network is asked, unless the bound was reached
      // since; nothing changed either way.
      if (c.meanwhile.empty()) {
        EXPECT_EQ(checks_.countries_asked, 0) << c.what;
        EXPECT_EQ(ips(), in_force) << c.what;
      }
      continue;
    }
    ASSERT_EQ(got.outcome, EntryAdd::Outcome::kListed) << c.what << ": " << got.message;
    std::vector<std::string> listed;
    for (const AllowEntry& e : ips()) listed.push_back(e.ip);
    EXPECT_EQ(listed, c.after) << c.what;
    const AllowEntry* added = entry(c.ip);
    ASSERT_NE(added, nullptr) << c.what;
    // A renewed entry was made before the case ran, so its marks need not match the terms of this
    // add.
    if (got.added) {
      EXPECT_EQ(added->self_service, c.terms.self_service) << c.what;
      EXPECT_EQ(added->by_token, c.terms.by_token) << c.what;
    }
  }
}

TEST(RequestedTTLTest, LifetimesFromOneSecondToTenYears) {
  // Both ends of the range are accepted, and units may be combined: 1h30m is 3600 + 1800 = 5400
  // seconds.
  EXPECT_EQ(requestedTTL("1s"), std::chrono::seconds(1));
  EXPECT_EQ(requestedTTL("1h30m"), std::chrono::seconds(5400));
  EXPECT_EQ(requestedTTL("3650d"), std::chrono::days(3650));
  // Just outside each end of the range, then a word, a negative value, an unknown unit and an
  // empty text. All get the same message, which quotes the input as given, so the empty one shows
  // as a pair of quotes.
  for (const char* bad : {"0s", "3651d", "soon", "-1h", "8x", ""}) {
    const Result<std::chrono::seconds> ttl = requestedTTL(bad);
    ASSERT_FALSE(ttl) << bad;
    EXPECT_EQ(ttl.error().message, "ttl: \"" + std::string(bad) +
                                       "\" is not a lifetime from 1s to 3650d (like 30m, 8h or 7d)")
        << bad;
  }
}

}  // namespace
}  // namespace quaylock::store
