// Changes submitted while a commit is under way share the next one: each is
// answered only after the commit that holds it, one change's refusal is its
// own, and a change that changes nothing joins no write.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/backend.h"
#include "store/codec.h"
#include "store/store.h"

namespace quaylock::store {
namespace {

// Keeps the policy in memory; the first commit waits until it is let go,
// so that the changes submitted meanwhile queue up for the next.
class GateBackend : public Backend {
 public:
  std::string name(DocumentKind) const override { return "gate"; }
  std::string where(DocumentKind) const override { return "gate"; }
  Loaded load(bool) override {
    Loaded out;
    std::lock_guard lock(mu_);
    out.documents[0].missing = policy_.empty();
    out.documents[0].bytes = policy_;
    out.documents[1].missing = true;
    out.version = version_;
    return out;
  }
  StoreResult<Version> commit(const Changes& changes, Version) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    Result<RuleMap> rules = decodePolicyFile(changes.policy.value_or("{}"));
    if (rules && rules->contains("huge")) {
      return storeFail(StoreErrorKind::kTooLarge, "change refused: rule \"huge\" is too large");
    }
    commits.push_back(rules ? rules->size() : 0);
    if (changes.policy) policy_ = *changes.policy;
    return ++version_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  std::vector<size_t> commits;  // the rules each stored commit held

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string policy_;
  Version version_ = 1;
};

ProxyRule ruleWith(const std::string& ip) {
  ProxyRule rule;
  rule.ip_allowlist = true;
  rule.ips.push_back({ip, Time{}, ""});
  return rule;
}

struct Submitted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answered;  // name and outcome, as answered
};

TEST(GroupCommitTest, ChangesSubmittedDuringACommitShareTheNextAndEachRefusalIsItsOwn) {
  auto owned = std::make_unique<GateBackend>();
  GateBackend& backend = *owned;
  Store store(std::move(owned));
  ASSERT_TRUE(store.load());
  Submitted submitted;
  std::vector<std::string> names = {"first", "a", "b", "huge", "c", "same"};
  std::vector<std::function<bool(Draft&)>> edits;
  for (const std::string& name : names) {
    edits.push_back([name](Draft& draft) {
      // "same" refuses: it leaves the draft as it found it.
      if (name == "same") return false;
      draft.put(name, ruleWith("203.0.113.7"));
      return true;
    });
  }
  auto done = [&submitted](const std::string& name) {
    return [&submitted, name](StoreResult<bool> out) {
      std::lock_guard lock(submitted.mu);
      submitted.answered.push_back(
          name + (out ? (*out ? " stored" : " refused by its edit") : " " + out.error().message));
      submitted.cv.notify_all();
    };
  };
  store.submit(edits[0], done(names[0]));
  // The first commit waits; the others queue meanwhile.
  for (size_t i = 1; i < names.size(); ++i) store.submit(edits[i], done(names[i]));
  {
    std::lock_guard lock(submitted.mu);
    EXPECT_TRUE(submitted.answered.empty()) << "answered before its commit";
  }
  backend.open();
  std::unique_lock lock(submitted.mu);
  submitted.cv.wait(lock, [&] { return submitted.answered.size() == names.size(); });
  EXPECT_EQ(submitted.answered,
            (std::vector<std::string>{"first stored", "a stored", "b stored",
                                      "huge change refused: rule \"huge\" is too large", "c stored",
                                      "same refused by its edit"}));
  // The first alone; then, the group refused for "huge", each alone; the
  // refusing edit wrote nothing.
  EXPECT_EQ(backend.commits, (std::vector<size_t>{1, 2, 3, 4}));
  for (const char* name : {"first", "a", "b", "c"})
    EXPECT_NE(store.snapshot()->find(name), nullptr);
  EXPECT_EQ(store.snapshot()->find("huge"), nullptr);
}

TEST(GroupCommitTest, OneGroupWritesOnceForManyChanges) {
  auto owned = std::make_unique<GateBackend>();
  GateBackend& backend = *owned;
  Store store(std::move(owned));
  ASSERT_TRUE(store.load());
  Submitted submitted;
  std::vector<std::function<void(Draft&)>> edits;
  for (int i = 0; i < 50; ++i) {
    edits.push_back([i](Draft& draft) {
      ProxyRule* rule = draft.edit("shared");
      if (rule == nullptr) {
        draft.put("shared", ruleWith("10.0.0." + std::to_string(i)));
      } else {
        rule->ips.push_back({"10.0.0." + std::to_string(i), Time{}, ""});
      }
    });
  }
  for (auto& edit : edits) {
    store.submit(edit, [&submitted](StoreStatus out) {
      std::lock_guard lock(submitted.mu);
      submitted.answered.push_back(out ? "stored" : out.error().message);
      submitted.cv.notify_all();
    });
  }
  backend.open();
  std::unique_lock lock(submitted.mu);
  submitted.cv.wait(lock, [&] { return submitted.answered.size() == edits.size(); });
  EXPECT_EQ(submitted.answered, std::vector<std::string>(edits.size(), "stored"));
  // The first change, then at most the rest together.
  EXPECT_LE(backend.commits.size(), 2u);
  EXPECT_EQ(store.snapshot()->find("shared")->rule().ips.size(), 50u);
}

}  // namespace
}  // namespace quaylock::store
