// The log line of a change.
#include "audit/render.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

namespace quaylock::audit {
namespace {

TEST(ChangeLogText, QuotesValuesAndShortensLongLists) {
  boost::json::array many;
  // Fifteen addresses exceed what is printed of a list: the first ten are written out and the rest
  // are summed up as "and 5 more".
  for (int i = 0; i < 15; ++i) many.emplace_back("10.0.0." + std::to_string(i));
  struct Case {
    const char* name;
    AuditEntry entry;
    // Objects on both sides are written key by key as "old -> new", joined by "; ". When one side
    // is null, the other is printed whole against "none". The "from" and "proxy" parts drop out
    // when the entry has no source or proxy, as in the reload.
    std::string want;
  } cases[] = {
      {"an address added by a token holder",
       {.actor = "token:we\"b",
        .source = "203.0.113.7",
        .action = "ip.add",
        .proxy = "we\"b",
        .before = boost::json::object{{"ips", boost::json::array{}}},
        .after = boost::json::object{{"ips", boost::json::array{"1.2.3.4\n"}}}},
       R"(ip.add by token:"we\"b" from 203.0.113.7, proxy "we\"b": ips: [] -> ["1.2.3.4\n"])"},
      {"a switch and the token",
       {.actor = "admin",
        .source = "::1",
        .action = "switch.set",
        .proxy = "web",
        .before = boost::json::object{{"ipWhitelist", true}, {"token", "set"}},
        .after = boost::json::object{{"ipWhitelist", false}, {"token", "none"}}},
       R"(switch.set by admin from ::1, proxy "web": ipWhitelist: true -> false; )"
       R"(token: "set" -> "none")"},
      {"a rule removed, its long list shortened",
       {.actor = "admin",
        .source = "::1",
        .action = "rule.remove",
        .proxy = "web",
        .before = boost::json::object{{"ips", many}},
        .after = nullptr},
       R"(rule.remove by admin from ::1, proxy "web": {"ips": ["10.0.0.0", "10.0.0.1", )"
       R"("10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", )"
       R"("10.0.0.9", and 5 more]} -> none)"},
      {"a reload",
       {.actor = "file",
        .action = "settings.reload",
        .before = boost::json::object{{"strictUnlisted", false}},
        .after = boost::json::object{{"strictUnlisted", true}}},
       R"(settings.reload by file: strictUnlisted: false -> true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changeLogText(c.entry), c.want);
  }
}

}  // namespace
}  // namespace quaylock::audit
