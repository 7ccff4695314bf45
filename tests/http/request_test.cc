/*
 * Checks how a Request splits its target and looks up query values, headers and cookies. Each case
 * fills a new Request through setTarget or addHeader and then asks it by name; no socket or server
 * takes part. Lookups that can miss are compared with std::nullopt, which keeps an absent name
 * apart from one that is present with an empty value.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quaylock::http {
namespace {

TEST(RequestTest, SplitsTargetIntoPathAndQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
    bool has_query;
  };
  const std::vector<Case> cases = {
      {"/api/list", "/api/list", "", false},
      {"/api/auth/check?rule=web", "/api/auth/check", "rule=web", true},
      {"/x?", "/x", "", true},
      {"/x?a=1?b=2", "/x", "a=1?b=2", true},
      {"/%2Fx?y", "/%2Fx", "y", true},  // the path stays as received
      {"http://host:8080/handler?q=1", "/handler", "q=1", true},
      {"http://host", "", "", false},
  };
  for (const Case& c : cases) {
    Request r;
    r.setTarget(c.target);
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.rawQuery(), c.query) << c.target;
    EXPECT_EQ(r.hasQuery(), c.has_query) << c.target;
  }
}

// The first usable pair wins, even with an empty value: "rule&rule=x" gives "". A pair with a
// broken escape or a ";" is passed over, so "rule=%zz&rule=ok" gives "ok".
TEST(RequestTest, QueryValueDecodesLikeForms) {
  struct Case {
    std::string query;
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"rule=web", "rule", "web"},
      {"rule=my+proxy", "rule", "my proxy"},
      {"rule=my%20proxy", "rule", "my proxy"},
      {"rule=a%2Bb", "rule", "a+b"},
      {"rule=%E4%B8%AD", "rule", "\xE4\xB8\xAD"},
      {"rule=first&rule=second", "rule", "first"},
      {"other=1", "rule", std::nullopt},
      {"", "rule", std::nullopt},
      {"rule=", "rule", ""},
      {"rule", "rule", ""},
      {"rule&rule=x", "rule", ""},
      {"&&rule=x", "rule", "x"},
      {"ru%6Ce=x", "rule", "x"},  // names are decoded too
      {"my+rule=x", "my rule", "x"},
      {"rule=%zz&rule=ok", "rule", "ok"},  // a broken escape drops its pair
      {"rule=50%", "rule", std::nullopt},
      {"rule=a;b&rule=c", "rule", "c"},  // ";" makes a pair unusable
      {"a=1;rule=x", "rule", std::nullopt},
      {"RULE=x", "rule", std::nullopt},  // names are case-sensitive
      {"rule=a=b", "rule", "a=b"},
  };
  for (const Case& c : cases) {
    Request r;
    // The row with an empty query becomes "/x?", a query that is present but empty.
    std::string target = "/x?" + c.query;
    r.setTarget(target);
    EXPECT_EQ(r.queryValue(c.name), c.value) << c.query;
  }
}

// Both X-Forwarded-For lines match any spelling, and the one added first is returned.
// "Content-Typ" must miss, which rules out matching by prefix.
TEST(RequestTest, HeaderIsFirstValueAnyCase) {
  Request r;
  r.addHeader("X-Forwarded-For", "1.2.3.4");
  r.addHeader("Content-Type", "application/json");
  r.addHeader("x-forwarded-for", "5.6.7.8");
  EXPECT_EQ(r.header("X-Forwarded-For"), "1.2.3.4");
  EXPECT_EQ(r.header("x-forwarded-for"), "1.2.3.4");
  EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r.header("X-Real-IP"), std::nullopt);
  EXPECT_EQ(r.header("Content-Typ"), std::nullopt);
}

// Cookie lines are searched in the order they were added, and pairs within a line from left to
// right. Quotes around a value are removed, and an empty name finds nothing.
TEST(RequestTest, CookieParsing) {
  struct Case {
    std::vector<std::string> headers;  // Cookie header lines
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{"quaylock_sid=abc"}, "quaylock_sid", "abc"},
      {{"a=1; quaylock_sid=abc; b=2"}, "quaylock_sid", "abc"},
      {{"a=1;quaylock_sid=abc"}, "quaylock_sid", "abc"},
      {{"  quaylock_sid=abc  "}, "quaylock_sid", "abc"},
      {{"quaylock_sid=\"abc\""}, "quaylock_sid", "abc"},
      {{"quaylock_sid=\""}, "quaylock_sid", std::nullopt},  // a lone quote is not a value
      {{"quaylock_sid=first; quaylock_sid=second"}, "quaylock_sid", "first"},
      {{"a=1", "quaylock_sid=abc"}, "quaylock_sid", "abc"},
      {{"quaylock_sid=one", "quaylock_sid=two"}, "quaylock_sid", "one"},
      {{"quaylock_sid="}, "quaylock_sid", ""},
      {{"quaylock_sid"}, "quaylock_sid", ""},
      {{"QUAYLOCK_SID=abc"}, "quaylock_sid", std::nullopt},            // names are case-sensitive
      {{"quaylock_sid=a\\b; quaylock_sid=ok"}, "quaylock_sid", "ok"},  // invalid byte: skipped
      {{"quaylock_sid=a,b"}, "quaylock_sid", "a,b"},
      {{"other=abc"}, "quaylock_sid", std::nullopt},
      {{}, "quaylock_sid", std::nullopt},
      {{"a=1"}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Request r;
    for (const std::string& h : c.headers) r.addHeader("Cookie", h);
    // Indexing an empty vector is undefined, so the row without Cookie lines needs its own label.
    std::string shown = c.headers.empty() ? "(none)" : c.headers[0];
    EXPECT_EQ(r.cookie(c.name), c.value) << shown;
  }
}

TEST(RequestTest, CookieHeaderNameAnyCase) {
  Request r;
  r.addHeader("cookie", "quaylock_sid=abc");
  EXPECT_EQ(r.cookie("quaylock_sid"), "abc");
}

}  // namespace
}  // namespace quaylock::http
