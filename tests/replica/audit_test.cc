// The shared audit trail: its keys and trimming as pure functions, then the
// history's bound and the newest-first read against a real member.
#include "replica/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/offload.h"
#include "replica/etcd_fixture.h"

namespace quaylock::replica {
namespace {

TEST(AuditTrail, KeysToTrimAreTheOldestBeyondTheBoundAFewAtATime) {
  std::vector<etcd::KeyValue> oldest;
  for (const char* k : {"a", "b", "c", "d"}) oldest.push_back({.key = k});
  struct Case {
    int64_t count;
    size_t keep;
    size_t batch;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {3, 5, 16, {}},                     // under the bound
      {5, 5, 16, {}},                     // at it
      {6, 5, 16, {"a"}},                  // one over
      {8, 5, 16, {"a", "b", "c"}},        // three over
      {100, 5, 2, {"a", "b"}},            // far over: a batch at a time
      {100, 5, 16, {"a", "b", "c", "d"}}  // no more than were read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keysToTrim(c.count, oldest, c.keep, c.batch), c.want) << c.count << " " << c.keep;
  }
}

TEST(AuditTrail, KeysSortByTimeThenWriter) {
  const std::string early = auditKey("/q/audit/", Time{1'700'000'000, 5'000}, "0000aaaa", 9);
  const std::string later = auditKey("/q/audit/", Time{1'700'000'000, 6'000}, "0000aaaa", 1);
  const std::string next = auditKey("/q/audit/", Time{1'700'000'000, 6'000}, "0000aaaa", 10);
  EXPECT_EQ(early, "/q/audit/00001700000000000005-0000aaaa-0000000009");
  EXPECT_LT(early, later);
  EXPECT_LT(later, next);  // counters are padded: 10 after 1
  EXPECT_LT(auditKey("/q/audit/", Time{999'999'999, 0}, "ffffffff", 0), early);
}

using AuditTrailEtcdTest = replica_test::ReplicaEtcdTest;

TEST_F(AuditTrailEtcdTest, HistoryIsTrimmedToItsBoundAndReadNewestFirst) {
  AuditTrail& trail = audit(5);
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) {
    lines.push_back(R"({"n":)" + std::to_string(i) + "}");
    trail.append(lines.back(), Time{1'700'000'000 + i, 0});
  }
  // Each write trims the oldest few: once the last is in, five are left.
  std::vector<etcd::KeyValue> kept = keysOnce("/t/audit/", [&](const etcd::RangeResult& r) {
    return r.count == 5 && !r.kvs.empty() && r.kvs.back().value == lines.back();
  });
  ASSERT_EQ(kept.size(), 5u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].value, lines[7 + i]);

  Result<std::vector<std::string>> newest = runToEnd(trail.newest(3));
  ASSERT_TRUE(newest) << newest.error().message;
  EXPECT_EQ(*newest, (std::vector<std::string>{lines[11], lines[10], lines[9]}));
}

}  // namespace
}  // namespace quaylock::replica
