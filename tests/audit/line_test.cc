// The shape of an audit line: its keys in order, each only when given, and
// its time.
#include "audit/line.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

namespace quaylock::audit {
namespace {

// Time, actor, source and action stand in every row's line, the source even when it is empty, as
// in the reload. Proxy, before, after, result and count are left out when the entry does not set
// them. Inside before and after, keys keep the order in which they were given and are not sorted:
// zeta stays ahead of alpha.
TEST(AuditLine, KeysInTheirOrderAndOnlyWhenGiven) {
  // The nanoseconds are cut to milliseconds, so .123456789 is written as .123.
  const Time t{1714550400, 123'456'789};  // 2024-05-01T08:00:00.123456789Z
  struct Case {
    const char* name;
    AuditEntry entry;
    std::string want;
  } cases[] = {
      {"every key",
       {.actor = "token:web",
        .source = "203.0.113.7",
        .action = "ip.add",
        .proxy = "web",
        .before = boost::json::object{{"ips", boost::json::array{}}},
        .after = boost::json::object{{"ips", boost::json::array{"203.0.113.8"}}},
        .result = "ok"},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"token:web","source":"203.0.113.7",)"
       R"("action":"ip.add","proxy":"web","before":{"ips":[]},"after":{"ips":["203.0.113.8"]},)"
       R"("result":"ok"})"},
      {"a sign-in: no proxy, before or after",
       {.actor = "anonymous", .source = "::1", .action = "signin.failed", .result = "password"},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"anonymous","source":"::1",)"
       R"("action":"signin.failed","result":"password"})"},
      {"a sum of refused sign-ins: their count last",
       {.actor = "anonymous",
        .source = "203.0.113.7",
        .action = "signin.refused",
        .result = "token",
        .count = 19'998},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"anonymous","source":"203.0.113.7",)"
       R"("action":"signin.refused","result":"token","count":19998})"},
      {"a reload: empty source, a rule added (null before), keys kept in the order given",
       {.actor = "file",
        .action = "policy.reload",
        .before = boost::json::object{{"zeta", nullptr}, {"alpha", true}},
        .after = boost::json::object{{"zeta", boost::json::object{{"b", 1}, {"a", false}}}}},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"file","source":"",)"
       R"("action":"policy.reload","before":{"zeta":null,"alpha":true},)"
       R"("after":{"zeta":{"b":1,"a":false}}})"},
      {"values escaped as every reply is",
       {.actor = "admin",
        .source = "127.0.0.1",
        .action = "rule.add",
        .proxy = "a\"<b>\n\x01",
        .after = boost::json::value("\xff")},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"admin","source":"127.0.0.1",)"
       R"("action":"rule.add","proxy":"a\"\u003cb\u003e\n\u0001","after":"\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auditLine(c.entry, t), c.want);
  }
}

TEST(AuditLine, TimeHasMilliseconds) {
  struct Case {
    // Fractions of a second: 5'000'000 is 5 ms and is padded to .005, while 999'999'999 stays
    // .999, because rounding up would carry into the next second.
    int32_t nanos;
    const char* want;
  } cases[] = {
      {0, "2024-05-01T08:00:00.000Z"},
      {5'000'000, "2024-05-01T08:00:00.005Z"},
      {999'999'999, "2024-05-01T08:00:00.999Z"},
  };
  // The seconds are the same in every row, so just the three digits after the point may differ.
  for (const Case& c : cases) EXPECT_EQ(auditTime(Time{1714550400, c.nanos}), c.want);
}

}  // namespace
}  // namespace quaylock::audit
