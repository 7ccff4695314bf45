/*
 * Exercises the store in memory: tokens, and snapshots that stay whole and unchanged while a
 * writer works. Changes are made on a Draft inside update, or by replaceRules, and become visible
 * in the next snapshot a reader takes. The threaded tests order their steps with latches and put a
 * time limit on the reader's answer, so that a reader stuck behind a lock shows up as a failure
 * and not as a hang.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

namespace quaylock::store {
namespace {

TEST(GenTokenTest, FortyEightLowerHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = genToken();
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // 48 hex characters have room for 192 bits, so a repeat among 100 random tokens points to a
  // broken generator, not to chance.
  EXPECT_EQ(seen.size(), 100u);
}

// "abcdef0123" is the beginning of the other token, so a comparison by prefix would show up, also
// with "abcdef01234", which lies between the two. The empty token must find neither the rule whose
// token is blank nor the name that has no rule at all.
TEST(FindProxyNameForTokenTest, ExactTokenOnly) {
  Store store;
  RuleMap rules;
  ProxyRule with_token;
  with_token.token = "abcdef0123";
  ProxyRule empty_token;
  rules["web"] = with_token;
  rules["none"] = std::nullopt;
  rules["blank"] = empty_token;
  ProxyRule other;
  other.token = "abcdef012345";
  rules["other"] = other;
  store.replaceRules(rules);

  struct Case {
    const char* token;
    const char* name;
  };
  const Case cases[] = {
      {"abcdef0123", "web"}, {"abcdef012345", "other"}, {"ABCDEF0123", ""},
      {"abcdef012", ""},     {"abcdef01234", ""},       {"", ""},
      {"abcdef0124", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findProxyNameForToken(*store.snapshot(), c.token), c.name) << c.token;
  }
}

// A rule of `n` entries; `listed` is the last of them.
ProxyRule bigRule(int n, const std::string& listed) {
  ProxyRule rule;
  rule.ip_allowlist = true;
  for (int i = 0; i + 1 < n; ++i) {
    rule.ips.push_back(
        {"10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24", Time{},
         ""});
  }
  rule.ips.push_back({listed, Time{}, ""});
  return rule;
}

TEST(StoreTest, ReadersNeverWaitForTheWriter) {
  Store store;
  store.update([](Draft& d) { d.put("web", bigRule(10000, "203.0.113.7")); });
  std::latch reading_done(1);
  std::latch writer_inside(1);
  // The writer holds the writer mutex until the reader has finished.
  std::thread writer([&] {
    store.update([&](Draft& d) {
      d.put("other", ProxyRule{});
      writer_inside.count_down();
      reading_done.wait();
    });
  });
  // From here on the draft already holds "other", yet the reader must not find it, because the
  // edit has not returned.
  writer_inside.wait();
  auto answer = std::async(std::launch::async, [&] {
    const Snapshot snapshot = store.snapshot();
    return snapshot->find("web")->allowlist().contains("203.0.113.7") &&
           snapshot->find("other") == nullptr;
  });
  const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Releases the writer before the assertion: leaving the test with the thread not joined would
  // end the process, and joining it first would wait forever.
  reading_done.count_down();
  writer.join();
  ASSERT_TRUE(answered) << "a reader waited for the writer";
  EXPECT_TRUE(answer.get());
  EXPECT_NE(store.snapshot()->find("other"), nullptr);
}

// A thread that has seen the current snapshot takes it again without the
// publish lock: decisions on every io thread never queue behind each other.
TEST(StoreTest, ReadsOfAnUnchangedPolicyTakeNoLock) {
  Store store;
  store.update([](Draft& d) { d.put("web", ProxyRule{}); });
  std::latch seen(1);
  std::latch lock_held(1);
  auto reader = std::async(std::launch::async, [&] {
    Snapshot first = store.snapshot();
    // The thread's first read may need the lock, so it has to be over before the test takes it.
    seen.count_down();
    lock_held.wait();
    return store.snapshot() == first;  // while the lock is held elsewhere
  });
  seen.wait();
  {
    // The lock lives in this inner block so that it is freed even when the assertion leaves the
    // test; the future's destructor waits for the reader, which may need that lock.
    auto held = store.holdPublishLockForTesting();
    lock_held.count_down();
    const bool answered = reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ASSERT_TRUE(answered) << "a read of an unchanged policy waited for the publish lock";
  }
  EXPECT_TRUE(reader.get());
}

TEST(StoreTest, EveryReaderSeesWholeSnapshots) {
  // Two generations of a 10,000-entry rule: the first lists A, the second B.
  // Whatever a reader's snapshot is, exactly one of the two is listed and
  // the token names the same generation.
  Store store;
  ProxyRule first = bigRule(10000, "203.0.113.1");
  first.token = "first";
  ProxyRule second = bigRule(10000, "203.0.113.2");
  second.token = "second";
  store.update([&](Draft& d) { d.put("web", first); });

  std::atomic<bool> stop = false;
  std::atomic<long> decisions = 0;
  std::vector<std::string> faults(2);
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        const Snapshot snapshot = store.snapshot();
        const CompiledRule* rule = snapshot->find("web");
        const bool a = rule->allowlist().contains("203.0.113.1");
        const bool b = rule->allowlist().contains("203.0.113.2");
        // The token tells which generation the snapshot claims to be. With "second", want_a is
        // false, so A must be missing and B listed; anything else is a mix of the two. Each reader
        // writes only its own element of faults, which is read after the join.
        const bool want_a = rule->rule().token == "first";
        if (a != want_a || b == want_a) faults[r] = "mixed snapshot";
        ++decisions;
      }
    });
  }
  // Even rounds put the second generation and odd rounds the first, so each update really changes
  // what readers see.
  for (int i = 0; i < 40; ++i) {
    store.update([&](Draft& d) { d.put("web", i % 2 ? first : second); });
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults, std::vector<std::string>(2));
  EXPECT_GT(decisions.load(), 0);
}

TEST(DraftTest, CopiesOnlyWhatChanges) {
  Store store;
  store.update([](Draft& d) {
    d.put("a", ProxyRule{.token = "ta"});
    d.put("b", ProxyRule{.token = "tb", .ip_allowlist = true});
  });
  const Snapshot before = store.snapshot();
  EXPECT_TRUE(before->find("a")->rule().openAccess());
  EXPECT_FALSE(before->find("b")->rule().openAccess());

  // The edit's answer comes back through update and does not decide whether the draft is
  // published: this one answers false, and the new token still goes in force.
  const StoreResult<bool> erased = store.update([](Draft& d) {
    d.edit("a")->token = "ta2";
    return d.erase("missing");
  });
  EXPECT_FALSE(*erased);
  const Snapshot after = store.snapshot();
  EXPECT_EQ(before->find("a")->rule().token, "ta") << "a published snapshot never changes";
  EXPECT_EQ(after->find("a")->rule().token, "ta2");
  // Compares the addresses of the compiled rules, so an equal copy would fail.
  EXPECT_EQ(after->find("b"), before->find("b")) << "an unchanged rule is shared, not copied";
  EXPECT_EQ(&after->settings(), &before->settings());

  // A draft that changes nothing, also by asking for names it lacks,
  // publishes (and stores) nothing.
  store.update([](Draft& d) { return d.find("a") != nullptr && d.contains("b"); });
  // This edit and the one before it both answer true, so it is the untouched draft that keeps the
  // very same snapshot in place.
  store.update([](Draft& d) { return d.edit("missing") == nullptr && !d.erase("missing"); });
  EXPECT_EQ(store.snapshot(), after);

  // A rule put and erased within one draft never reaches a snapshot, while the settings changed
  // beside it do.
  store.update([](Draft& d) {
    d.put("c", ProxyRule{});
    d.erase("c");
    d.editSettings().strict_unlisted = true;
  });
  EXPECT_FALSE(store.snapshot()->rules().contains("c"));
  EXPECT_TRUE(store.snapshot()->settings().settings().strict_unlisted);
}

}  // namespace
}  // namespace quaylock::store
