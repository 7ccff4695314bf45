// One reading of etcd's state on top of the last: what a failure keeps.
#include "etcd/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quaylock::etcd {
namespace {

TEST(HealthNext, AFailedReadingKeepsTheLastValuesAndSaysWhy) {
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  const auto t2 = t1 + std::chrono::seconds(30);
  const Alarm nospace{7, "NOSPACE"};
  const Health first = HealthMonitor::next(Health{}, MemberStatus{.db_size = 4096, .leader = 7},
                                           std::vector<Alarm>{nospace}, t1);
  EXPECT_TRUE(first.read);
  EXPECT_TRUE(first.error.empty());
  EXPECT_EQ(first.read_at, t1);
  EXPECT_TRUE(first.raised("NOSPACE"));
  EXPECT_FALSE(first.raised("CORRUPT"));

  // The status fails, the alarms are read: the alarm list is new, the
  // sizes and the time of the last good reading stay.
  const Health partly =
      HealthMonitor::next(first, fail("etcd: no member answered"), std::vector<Alarm>{}, t2);
  EXPECT_EQ(partly.error, "etcd: no member answered");
  EXPECT_EQ(partly.status.db_size, 4096);
  EXPECT_EQ(partly.read_at, t1);
  EXPECT_FALSE(partly.raised("NOSPACE"));

  const Health neither = HealthMonitor::next(first, fail("status: down"), fail("alarms: down"), t2);
  EXPECT_EQ(neither.error, "status: down; alarms: down");
  EXPECT_TRUE(neither.raised("NOSPACE"));

  const Health never = HealthMonitor::next(Health{}, fail("down"), fail("down"), t2);
  EXPECT_FALSE(never.read);
}

}  // namespace
}  // namespace quaylock::etcd
