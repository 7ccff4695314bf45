// A store over documents shared with other instances: a change that lost
// the race to another writer is made again on that writer's version, which
// goes in force as a reload does; never more than a bounded number of times.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/offload.h"
#include "store/add_entry.h"
#include "store/codec.h"
#include "store/fake_shared_document.h"
#include "store/store.h"

namespace quaylock::store {
namespace {

using testing::FakeSharedDocument;
using Names = std::vector<std::string>;

Names namesOf(const RuleMap& rules) {
  Names out;
  for (const auto& [name, rule] : rules) out.push_back(name);
  return out;
}

Names namesOf(const State& policy) {
  Names out;
  for (const auto& [name, rule] : policy.rules()) out.push_back(name);
  return out;
}

Names storedNames(const FakeSharedDocument& doc) {
  Result<RuleMap> rules = decodePolicyFile(doc.stored);
  EXPECT_TRUE(rules.has_value()) << doc.stored;
  return rules ? namesOf(*rules) : Names{};
}

struct SharedStore {
  SharedStore() {
    auto policy = std::make_unique<FakeSharedDocument>("policy");
    auto settings = std::make_unique<FakeSharedDocument>("settings");
    policy_doc = policy.get();
    policy_doc->storeElsewhere(R"({"proxies":{"a":{"ipWhitelist":true}}})");
    store = std::make_unique<Store>(std::move(policy), std::move(settings));
    EXPECT_TRUE(store->load());
    store->onReload([this](const State& before, const State& after) {
      reloads.push_back(namesOf(before));
      reloads.push_back(namesOf(after));
    });
  }

  FakeSharedDocument* policy_doc = nullptr;
  std::unique_ptr<Store> store;
  std::vector<Names> reloads;  // before, after, before, after...
};

TEST(SharedStoreTest, AChangeThatLostTheRaceIsMadeAgainOnTheWinnersVersion) {
  const std::string winner_b = R"({"proxies":{"a":{"ipWhitelist":true},"b":{}}})";
  struct Case {
    const char* what;
    int lost;  // races lost before the write goes through (all: every one)
    int runs;
    Names stored;
    Names in_force;
    std::string error;
  };
  const int all = 1000;
  const Case cases[] = {
      {"no other writer", 0, 1, {"a", "c"}, {"a", "c"}, ""},
      {"another writer first once", 1, 2, {"a", "b", "c"}, {"a", "b", "c"}, ""},
      {"another writer first nine times", 9, 10, {"a", "b", "c"}, {"a", "b", "c"}, ""},
      {"another writer first every time",
       all,
       Store::kMaxCommitAttempts,
       {"a", "b"},
       {"a", "b"},
       "change refused: other instances kept changing the stored policy at the same time (10 "
       "tries); try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedStore shared;
    shared.policy_doc->meanwhile = [&](FakeSharedDocument& doc, int write) {
      if (write <= c.lost) doc.storeElsewhere(winner_b);
    };
    ProxyRule rule;
    rule.ips.push_back({"203.0.113.7", Time{}, "Here"});
    int runs = 0;
    // The edit answers what its draft held: the last run's answer counts.
    StoreResult<size_t> seen = shared.store->update([&](Draft& draft) {
      ++runs;
      draft.put("c", rule);
      return draft.base().rules().size();
    });
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(storedNames(*shared.policy_doc), c.stored);
    EXPECT_EQ(namesOf(*shared.store->snapshot()), c.in_force);
    if (c.error.empty()) {
      ASSERT_TRUE(seen.has_value()) << seen.error().message;
      EXPECT_EQ(*seen, c.lost > 0 ? 2u : 1u);
      // What was moved into the draft is whole on every run.
      EXPECT_EQ(shared.store->snapshot()->find("c")->rule().ips, rule.ips);
    } else {
      ASSERT_FALSE(seen.has_value());
      EXPECT_EQ(seen.error().message, c.error);
    }
    // Each winner's version went in force as a reload (but after the last
    // try, which gives up): the first brought "b".
    const size_t reloads = std::min(c.lost, Store::kMaxCommitAttempts - 1);
    ASSERT_EQ(shared.reloads.size(), 2 * reloads);
    if (reloads > 0) {
      EXPECT_EQ(shared.reloads[0], Names{"a"});
      EXPECT_EQ(shared.reloads[1], (Names{"a", "b"}));
    }
  }
}

// Adding an address reports what its last run did.
TEST(SharedStoreTest, AnAddressAddedAgainAfterALostRace) {
  struct FakeChecks {
    boost::asio::awaitable<Status> country(std::string_view, const std::vector<std::string>&) {
      co_return Status{};
    }
    boost::asio::awaitable<std::string> label(std::string_view ip) {
      co_return "near " + std::string(ip);
    }
  };
  using Outcome = EntryAdd::Outcome;
  struct Case {
    const char* what;
    std::string winner;  // stored by another writer before the first write
    Outcome outcome;
    bool added;
    std::vector<AllowEntry> entries;
  };
  const AllowEntry mine{"203.0.113.9", Time{}, "near 203.0.113.9"};
  const Case cases[] = {
      {"another rule changed",
       R"({"proxies":{"a":{"ipWhitelist":true},"b":{}}})",
       Outcome::kListed,
       true,
       {mine}},
      {"the same address listed by the other writer",
       R"({"proxies":{"a":{"ipWhitelist":true,"ips":[{"ip":"203.0.113.9","location":"there"}]}}})",
       Outcome::kListed,
       false,
       {{"203.0.113.9", Time{}, "there"}}},
      {"the rule removed by the other writer", R"({"proxies":{}})", Outcome::kRuleGone, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedStore shared;
    shared.policy_doc->meanwhile = [&](FakeSharedDocument& doc, int write) {
      if (write == 1) doc.storeElsewhere(c.winner);
    };
    FakeChecks checks;
    const EntryAdd added = runToEnd(addEntry(
        *shared.store, "203.0.113.9", kAnyNetwork,
        [](const State&) -> Result<std::string> { return std::string("a"); }, checks));
    EXPECT_EQ(added.outcome, c.outcome);
    EXPECT_EQ(added.added, c.added);
    EXPECT_EQ(shared.policy_doc->conflicts, 1);
    std::vector<AllowEntry> entries;
    if (const CompiledRule* rule = shared.store->snapshot()->find("a")) {
      entries = rule->rule().ips;
      for (AllowEntry& e : entries) e.added_at = Time{};
    }
    EXPECT_EQ(entries, c.entries);
  }
}

}  // namespace
}  // namespace quaylock::store
