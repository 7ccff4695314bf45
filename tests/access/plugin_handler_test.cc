/*
 * Tests the replies and debug lines of the frps plugin endpoint, which has two implementations: a
 * quick path that may decline a request and a coroutine that takes the rest. Requests go through
 * the fixture's call(), which tries the quick path and then, unless told otherwise, runs the
 * coroutine on the same request and expects the same status, headers and body. The expectations of
 * the tests thus hold for both paths. The tests share a strict-mode policy with two rules and a
 * fake locator, so no real country lookup takes place.
 */
#include "access/plugin_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/test_support.h"
#include "base/log.h"
#include "base/offload.h"
#include "store/store.h"

namespace quaylock::access {
namespace {

using testing::entries;
using testing::FakeLocator;
using testing::RequestBuilder;

// The whole body of an allowing reply, compared byte for byte, including the final newline.
constexpr const char* kAllow = "{\"reject\":false,\"unchange\":true}\n";

// Pastes the reason in without escaping, so it suits only reasons that JSON writes unchanged.
// ReasonIsWrittenAsJSON spells out its escaped body by hand for that reason.
std::string rejectBody(const std::string& reason) {
  return "{\"reject\":true,\"reject_reason\":\"" + reason + "\"}\n";
}

// The body frps sends for NewUserConn.
std::string frpsBody(const std::string& proxy, const std::string& remote) {
  // Both arguments go in unescaped and must not contain quotes or backslashes. The op here is
  // fixed, while the tests choose the operation through the query.
  return R"({"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,)"
         R"("run_id":"6fd3c2a4e1b0a9f8"},"proxy_name":")" +
         proxy + R"(","proxy_type":"tcp","remote_addr":")" + remote + R"("}})";
}

// Holds the policy, the fake locator and the two-path comparison. Googletest builds a new fixture
// for each test, so rules added or lookups recorded in one do not reach another.
class PluginHandlerTest : public ::testing::Test {
 protected:
  PluginHandlerTest() {
    store::RuleMap rules;
    rules.emplace("web",
                  store::ProxyRule{.ips = entries({"203.0.113.0/24"}), .ip_allowlist = true});
    rules.emplace("open", store::ProxyRule{});
    store_.replaceRules(std::move(rules));
    store_.replaceSettings({.strict_unlisted = true});
  }

  // Returns the quick path's response only when it answered and comparing is off; otherwise the
  // coroutine's, after checking that the two agree or that the quick path left nothing behind.
  http::Response call(const std::string& method, const std::string& target,
                      const std::string& body) {
    RequestBuilder b(method, target);
    b.peer("127.0.0.1:5000").header("Content-Type", "application/json").body(body);
    // The server tries the quick path first; it must answer exactly as the
    // coroutine does, or leave the request untouched for it.
    http::Response quick;
    const bool answered = handlePluginQuick(deps_, b.get(), quick);
    if (answered && !compare_paths_) return quick;  // as the server does
    http::Response response;
    // Drives the coroutine to its end, since `response` is complete only then.
    runToEnd(handlePlugin(deps_, b.get(), response));
    if (answered) {
      EXPECT_EQ(quick.status(), response.status()) << target;
      EXPECT_EQ(quick.headers(), response.headers()) << target;
      EXPECT_EQ(quick.body(), response.body()) << target;
    } else {
      // A declined request must leave the response without headers or body, because the coroutine
      // would go on to fill the same object and leftovers would end up in its reply.
      ++declined_;
      EXPECT_TRUE(quick.headers().empty() && quick.body().empty()) << target;
    }
    return response;
  }

  store::Store store_;
  FakeLocator geo_;
  Config config_;
  // Built from the three members above, and members are initialized in the order of their
  // declaration, so this one has to stay below them.
  AccessDeps deps_{store_, geo_, config_};
  int declined_ = 0;           // requests the quick path left to the coroutine
  bool compare_paths_ = true;  // off where both paths would log twice
};

// A refusal is still a 200: the verdict is in the JSON body, and a body that cannot be read is
// refused rather than answered with an error status.
TEST_F(PluginHandlerTest, Replies) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string reply;
  };
  const std::string ok_remote = "203.0.113.7:51234";
  // Some cases prove that a body is not read by sending one that would be refused:
  // "op=Ping&op=NewUserConn" with an empty body is allowed, while NewUserConn alone gives "Invalid
  // JSON". Others show the order of the checks: with neither name nor address the reply is about
  // the address, and only once an address is given does the missing name lead to the strict mode
  // refusal. " open" is refused because it is not the rule "open".
  const std::vector<Case> cases = {
      {"allowed NewUserConn", "POST", "/handler?op=NewUserConn&version=0.1.0",
       frpsBody("web", ok_remote), kAllow},
      {"refused NewUserConn", "POST", "/handler?op=NewUserConn&version=0.1.0",
       frpsBody("web", "198.51.100.1:1"), rejectBody("source IP not whitelisted")},
      {"bracketed IPv6 remote", "POST", "/handler?op=NewUserConn",
       frpsBody("web", "[2001:db8::7]:443"), rejectBody("source IP not whitelisted")},
      {"no query: body not read", "POST", "/handler", "garbage", kAllow},
      {"other op: body not read", "POST", "/handler?op=NewProxy", "garbage", kAllow},
      {"op is case-sensitive", "POST", "/handler?op=newuserconn", "", kAllow},
      {"only the first op counts", "POST", "/handler?op=Ping&op=NewUserConn", "", kAllow},
      {"op in the body is not looked at", "POST", "/handler?op=Ping",
       frpsBody("web", "198.51.100.1:1"), kAllow},
      {"empty body", "POST", "/handler?op=NewUserConn", "", rejectBody("Invalid JSON")},
      {"malformed body", "POST", "/handler?op=NewUserConn",
       "{\"content\":", rejectBody("Invalid JSON")},
      {"remote_addr a number", "POST", "/handler?op=NewUserConn",
       R"({"content":{"proxy_name":"web","remote_addr":5}})", rejectBody("Invalid JSON")},
      {"proxy_name an object", "POST", "/handler?op=NewUserConn",
       R"({"content":{"proxy_name":{},"remote_addr":"203.0.113.7:1"}})",
       rejectBody("Invalid JSON")},
      {"proxyName a bool", "POST", "/handler?op=NewUserConn",
       R"({"content":{"proxy_name":"web","proxyName":true,"remote_addr":"203.0.113.7:1"}})",
       rejectBody("Invalid JSON")},
      {"content a string", "POST", "/handler?op=NewUserConn", R"({"content":"x"})",
       rejectBody("Invalid JSON")},
      {"top level an array", "POST", "/handler?op=NewUserConn", "[]", rejectBody("Invalid JSON")},
      {"unknown keys of any type are ignored", "POST", "/handler?op=NewUserConn",
       R"({"version":1,"op":null,"x":[{}],"content":{"user":{"metas":{"a":[1]}},"extra":null,)"
       R"("proxy_type":7,"proxy_name":"web","remote_addr":"203.0.113.7:1"}})",
       kAllow},
      {"keys match without regard to case", "POST", "/handler?op=NewUserConn",
       R"({"CONTENT":{"Proxy_Name":"web","REMOTE_ADDR":"203.0.113.7:1"}})", kAllow},
      {"null content", "POST", "/handler?op=NewUserConn", R"({"content":null})",
       rejectBody("cannot resolve client address")},
      {"anything after the first value is ignored", "POST", "/handler?op=NewUserConn",
       frpsBody("web", ok_remote) + "}{ trailing", kAllow},
      {"no content", "POST", "/handler?op=NewUserConn", "{}",
       rejectBody("cannot resolve client address")},
      {"proxy_name wins over proxyName", "POST", "/handler?op=NewUserConn",
       R"({"content":{"proxyName":"missing","proxy_name":"open","remote_addr":"198.51.100.1:1"}})",
       kAllow},
      {"proxyName when proxy_name is empty", "POST", "/handler?op=NewUserConn",
       R"({"content":{"proxy_name":"","proxyName":"open","remote_addr":"198.51.100.1:1"}})",
       kAllow},
      {"neither name", "POST", "/handler?op=NewUserConn",
       R"({"content":{"remote_addr":"198.51.100.1:1"}})",
       rejectBody("proxy not in allowlist (strict mode)")},
      {"names are not trimmed", "POST", "/handler?op=NewUserConn",
       frpsBody(" open", "198.51.100.1:1"), rejectBody("proxy not in allowlist (strict mode)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), c.reply);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
  }
  // Neither rule restricts by country, so no case may cause a lookup.
  EXPECT_TRUE(geo_.calls().empty());
}

// Lower-case "post" is refused as well, since methods are case-sensitive.
TEST_F(PluginHandlerTest, OnlyPost) {
  for (const char* method : {"GET", "HEAD", "PUT", "post"}) {
    SCOPED_TRACE(method);
    const http::Response r = call(method, "/handler?op=NewUserConn", frpsBody("web", "1.2.3.4:1"));
    EXPECT_EQ(r.status(), 405);
    EXPECT_EQ(r.body(), "method not allowed\n");
    EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Follows text from outside, here a locator's error, into the reply's JSON, and also pins down
// when the quick path must decline.
TEST_F(PluginHandlerTest, ReasonIsWrittenAsJSON) {
  store_.update([](store::Draft& draft) {
    draft.put("geo", store::ProxyRule{.allowed_countries = {"DE"}, .geo_restrict = true});
  });
  // An empty country makes the fake fail the lookup with the given error text.
  geo_.answer("203.0.113.7", "", "bad \"reply\" <&>");
  const http::Response r =
      call("POST", "/handler?op=NewUserConn", frpsBody("geo", "203.0.113.7:1"));
  EXPECT_EQ(r.body(),
            "{\"reject\":true,\"reject_reason\":\"geo check failed: bad \\\"reply\\\" "
            "\\u003c\\u0026\\u003e\"}\n");
  // With `immediate` off, the fake's lookupNow returns nothing, so the quick path has no country
  // to judge by.
  EXPECT_EQ(declined_, 1) << "a check that needs a country is the coroutine's";

  // Unless the country is known at once, as from a local database: then the
  // quick path answers it too, as the coroutine would.
  geo_.immediate = true;
  geo_.answer("203.0.113.8", "DE");
  EXPECT_EQ(call("POST", "/handler?op=NewUserConn", frpsBody("geo", "203.0.113.8:1")).body(),
            kAllow);
  // Still 1: the quick path answered the second check, and call() compared that answer with the
  // coroutine's.
  EXPECT_EQ(declined_, 1);
}

// Expects one line for each operation and one more for each NewUserConn that was decided, with
// values from the request quoted and escaped.
TEST_F(PluginHandlerTest, DebugLines) {
  // Running both paths would write the lines twice and upset the count of 7 below.
  compare_paths_ = false;
  log::setDebugEnabled(true);
  ::testing::internal::CaptureStderr();
  call("POST", "/handler?op=NewUserConn", frpsBody("web", "198.51.100.1:1"));
  call("POST", "/handler?op=NewUserConn", frpsBody("web", "203.0.113.7:2"));
  call("POST", "/handler", "");
  call("POST", "/handler?op=NewUserConn", "");
  // A line break in the operation cannot start a line of its own.
  call("POST", "/handler?op=Ping%0A%5BDEBUG%5D%20forged", "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The switch is not part of the fixture, so it would stay on for later tests; the last check
  // here needs it off too.
  log::setDebugEnabled(false);

  EXPECT_NE(err.find("[DEBUG] /handler op=\"NewUserConn\"\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[DEBUG] NewUserConn proxy=\"web\" remote=\"198.51.100.1:1\" reject=true "
                     "reason=\"source IP not whitelisted\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[DEBUG] NewUserConn proxy=\"web\" remote=\"203.0.113.7:2\" reject=false "
                     "reason=\"\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[DEBUG] /handler op=\"\"\n"), std::string::npos) << err;
  // %0A is decoded to a line break, which the log must write as a backslash and an n, keeping the
  // forged text inside the quotes.
  EXPECT_NE(err.find("[DEBUG] /handler op=\"Ping\\n[DEBUG] forged\"\n"), std::string::npos) << err;
  // 5 op lines and 2 decision lines: no decision line for the unreadable body.
  size_t lines = 0;
  // Each comparison adds 0 or 1, so this counts line breaks.
  for (char ch : err) lines += ch == '\n';
  EXPECT_EQ(lines, 7u) << err;

  ::testing::internal::CaptureStderr();
  // With debugging off, the same refusal writes nothing at all.
  call("POST", "/handler?op=NewUserConn", frpsBody("web", "198.51.100.1:1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quaylock::access
