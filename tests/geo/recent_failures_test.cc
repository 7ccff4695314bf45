#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "geo/metrics.h"

namespace quaylock::geo {
namespace {

using namespace std::chrono_literals;
using Clock = RecentFailures::Clock;

// An hour into the clock, on a bucket's edge: offsets below are easy to read.
const Clock::time_point kStart = Clock::time_point(1h);

std::string said(const RecentFailures::Summary& s) {
  return std::to_string(s.count) + " last=" + s.last_cause;
}

TEST(RecentFailuresTest, CountsTheLastFiveMinutesOnly) {
  RecentFailures failures;
  EXPECT_EQ(said(failures.summary(kStart)), "0 last=");

  failures.record("unreachable", kStart);
  failures.record("unreachable", kStart + 5s);
  failures.record("status 503", kStart + 2min);
  struct Case {
    Clock::duration at;  // since kStart
    const char* summary;
  };
  const Case cases[] = {
      {2min, "3 last=status 503"},
      {4min + 59s, "3 last=status 503"},
      // The first two, in the same ten seconds, leave together.
      {5min, "1 last=status 503"},
      {6min + 59s, "1 last=status 503"},
      {7min, "0 last=status 503"},
      // Long after: the ring's slots hold old buckets, which never count.
      {2h + 2min, "0 last=status 503"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(said(failures.summary(kStart + c.at)), c.summary)
        << std::chrono::duration_cast<std::chrono::seconds>(c.at).count() << "s";
  }
}

TEST(RecentFailuresTest, ReusesItsSlotsAsTimeGoesOn) {
  RecentFailures failures;
  // One failure every 7 seconds for an hour: every slot is reused many times.
  for (auto t = 0s; t < 1h; t += 7s) failures.record("database", kStart + t);
  const Clock::time_point end = kStart + 1h;
  // The failures of the window's 30 ten-second buckets, [end - 300s, end).
  uint64_t want = 0;
  for (auto t = 0s; t < 1h; t += 7s) want += (kStart + t >= end - 300s) ? 1 : 0;
  EXPECT_EQ(failures.summary(end - 1s).count, want);
}

TEST(RecentFailuresTest, ALateRecordNeitherCountsNorWipesANewerBucket) {
  RecentFailures failures;
  failures.record("unreachable", kStart + 10min);
  // Thirty buckets earlier: the same slot, for a bucket long gone.
  failures.record("status 503", kStart + 5min);
  EXPECT_EQ(said(failures.summary(kStart + 10min)), "1 last=unreachable");
}

TEST(RecentFailuresTest, ConcurrentRecordsAreAllCounted) {
  RecentFailures failures;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&failures, i] {
      // Across a bucket's edge, so that threads race to start the next one.
      for (int n = 0; n < kEach; ++n) {
        failures.record(i % 2 ? "unreachable" : "database", kStart + 9s + (n % 3) * 1s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const RecentFailures::Summary s = failures.summary(kStart + 1min);
  EXPECT_EQ(s.count, uint64_t{kThreads * kEach});
  EXPECT_TRUE(s.last_cause == "unreachable" || s.last_cause == "database") << s.last_cause;
}

}  // namespace
}  // namespace quaylock::geo
