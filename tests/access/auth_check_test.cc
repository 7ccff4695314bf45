/*
 * Checks the forward-auth endpoint: status, reason and form (page, JSON or bare status) of its
 * replies, and its debug log. The fixture holds a store with a few rules and a fake country
 * locator. Its call() sends each request through the quick path and, unless a test turns that off,
 * through the coroutine as well, and demands equal answers, so nearly every test also checks that
 * the two agree. Expected page titles are derived from the reply tables through the reason text,
 * not written out per case.
 */
#include "access/auth_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "access/deny_page.h"
#include "access/test_support.h"
#include "base/log.h"
#include "base/offload.h"
#include "reply/texts.h"
#include "store/store.h"

namespace quaylock::access {
namespace {

// The body without the time the deny page was made.
std::string withoutTime(std::string body) {
  // Cuts from the opening tag up to, but not including, "</time>". A body without the element,
  // such as a JSON or empty one, comes back unchanged, so the same comparison serves every form.
  const size_t from = body.find("<time id=\"visitor-time\"");
  if (from == std::string::npos) return body;
  const size_t to = body.find("</time>", from);
  if (to == std::string::npos) return body;
  return body.erase(from, to - from);
}

using testing::entries;
using testing::FakeLocator;
using testing::RequestBuilder;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The access-denied page's title of the refusal with this reason.
std::string titleForReason(const std::string& reason) {
  // Looks for the refusing code whose text equals the reason. The texts are made with an empty
  // detail, so a reason that includes a value, such as a country, is not found this way.
  for (int i = 0; i < reply::kCodeCount; ++i) {
    const auto code = static_cast<reply::Code>(i);
    if (!reply::allows(code) && reply::reasonText(code, "") == reason) {
      return std::string(reply::denyView(code, "").title);
    }
  }
  // Returned in place of a title, so that the failed comparison shows the reason that matched
  // nothing.
  return "no such reason: " + reason;
}

// GoogleTest builds a new fixture for each test, so changed settings, added rules and declined_ do
// not carry over. deps_ is built from store_, geo_ and config_ and must stay declared after them,
// since members are initialized in order of declaration.
class AuthCheckTest : public ::testing::Test {
 protected:
  AuthCheckTest() {
    store_.replaceSettings({.trusted_proxies = entries({"127.0.0.1", "::1"})});
    store::RuleMap rules;
    rules.emplace("web", store::ProxyRule{.ips = entries({"203.0.113.0/24", "2001:db8::/64"}),
                                          .ip_allowlist = true,
                                          .caddy_auth = true});
    rules.emplace("v6",
                  store::ProxyRule{
                      .ips = entries({"2001:db8::7"}), .ip_allowlist = true, .caddy_auth = true});
    // The allowlist is on but empty, so a 200 under this rule shows that no check was made at all.
    rules.emplace("off", store::ProxyRule{.ip_allowlist = true});
    // Without an allowlist every client passes. The name holds a character special to HTML and is
    // sent as a%3Cb in the query.
    rules.emplace("a<b", store::ProxyRule{.caddy_auth = true});
    // A name that exists but has no rule; the check answers it like an unknown one, with 404.
    rules.emplace("nul", std::nullopt);
    store_.replaceRules(std::move(rules));
  }

  // The default peer is one of the trusted proxies, so a test names a peer only when the peer
  // itself matters.
  http::Response call(const std::string& method, const std::string& target,
                      const Headers& headers = {}, const std::string& peer = "127.0.0.1:40000") {
    RequestBuilder b(method, target);
    b.peer(peer);
    for (const auto& [n, v] : headers) b.header(n, v);
    // The server tries the quick path first; it must answer exactly as the
    // coroutine does, or leave the request untouched for it.
    http::Response quick;
    const bool answered = handleAPIAuthCheckQuick(deps_, b.get(), quick);
    if (answered && !compare_paths_) return quick;  // as the server does
    http::Response response;
    runToEnd(handleAPIAuthCheck(deps_, b.get(), response));
    if (answered) {
      // These are EXPECT and not ASSERT because a fatal assertion returns without a value, which
      // does not compile in a function that returns a response.
      EXPECT_EQ(quick.status(), response.status()) << target;
      EXPECT_EQ(quick.headers(), response.headers()) << target;
      // The page shows the time it was made: the two may fall in two seconds.
      EXPECT_EQ(withoutTime(quick.body()), withoutTime(response.body())) << target;
    } else {
      // A declined request must not leave half an answer behind: headers or a body already written
      // would show up in the coroutine's reply.
      ++declined_;
      EXPECT_TRUE(quick.headers().empty() && quick.body().empty()) << target;
    }
    return response;
  }

  store::Store store_;
  FakeLocator geo_;
  Config config_;
  AccessDeps deps_{store_, geo_, config_};
  int declined_ = 0;           // requests the quick path left to the coroutine
  bool compare_paths_ = true;  // off where both paths would log twice
};

std::string titleOf(const std::string& html) {
  const size_t start = html.find("<title>");
  const size_t end = html.find("</title>");
  if (start == std::string::npos || end == std::string::npos) return "<no title>";
  // 7 is the length of "<title>". For "<title>Access denied</title>", start is 0 and end is 20, so
  // 13 characters are taken from position 7.
  return html.substr(start + 7, end - start - 7);
}

// Every refused row is sent three times, as page, as JSON and as HEAD, and must give the same
// status each time. Allowed rows are sent once.
TEST_F(AuthCheckTest, Replies) {
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    std::string peer = "127.0.0.1:40000";
    int status;
    std::string message;  // empty: a 200 without body
  };
  const Headers real_ip = {{"X-Real-IP", "203.0.113.7"}};
  // Some rows pin down which address is judged. Two X-Forwarded-For lines, a listed address and
  // then an unlisted one, are refused, so the first entry alone does not decide. A doubled
  // X-Real-IP gives 400 even though X-Forwarded-For names a listed client: there is no falling
  // back. A proxy of "+%20" decodes to two spaces and counts as missing (400), not as unknown
  // (404).
  const std::vector<Case> cases = {
      {"untrusted peer", "/api/auth/check?proxy=web", real_ip, "198.51.100.9:1", 403,
       "request not from a trusted proxy"},
      {"peer address is not read from headers",
       "/api/auth/check?proxy=web",
       {{"X-Real-IP", "127.0.0.1"}},
       "198.51.100.9:1",
       403,
       "request not from a trusted proxy"},
      {"IPv6 trusted peer", "/api/auth/check?proxy=web", real_ip, "[::1]:40000", 200, ""},
      {"no proxy", "/api/auth/check", real_ip, "127.0.0.1:1", 400,
       "proxy query parameter required"},
      {"blank proxy", "/api/auth/check?proxy=+%20", real_ip, "127.0.0.1:1", 400,
       "proxy query parameter required"},
      {"unknown proxy", "/api/auth/check?proxy=nope", real_ip, "127.0.0.1:1", 404, "unknown proxy"},
      {"names differ in case", "/api/auth/check?proxy=WEB", real_ip, "127.0.0.1:1", 404,
       "unknown proxy"},
      {"null rule", "/api/auth/check?proxy=nul", real_ip, "127.0.0.1:1", 404, "unknown proxy"},
      {"proxy is trimmed", "/api/auth/check?proxy=+web%20", real_ip, "127.0.0.1:1", 200, ""},
      {"CaddyAuth off: no check at all", "/api/auth/check?proxy=off", {}, "127.0.0.1:1", 200, ""},
      {"CaddyAuth off ignores the client",
       "/api/auth/check?proxy=off",
       {{"X-Real-IP", "198.51.100.1"}},
       "127.0.0.1:1",
       200,
       ""},
      {"no client header",
       "/api/auth/check?proxy=web",
       {},
       "127.0.0.1:1",
       400,
       "missing client IP in X-Real-IP or X-Forwarded-For"},
      {"early data",
       "/api/auth/check?proxy=web",
       {{"Early-Data", "1"}},
       "127.0.0.1:1",
       425,
       "TLS early data (0-RTT): client IP not yet available; retry without 0-RTT"},
      {"early data 0",
       "/api/auth/check?proxy=web",
       {{"Early-Data", "0"}},
       "127.0.0.1:1",
       400,
       "missing client IP in X-Real-IP or X-Forwarded-For"},
      {"listed client", "/api/auth/check?proxy=web", real_ip, "127.0.0.1:1", 200, ""},
      {"unlisted client",
       "/api/auth/check?proxy=web",
       {{"X-Real-IP", "198.51.100.1"}},
       "127.0.0.1:1",
       403,
       "source IP not whitelisted"},
      {"IPv6 client",
       "/api/auth/check?proxy=web",
       {{"X-Real-IP", "2001:db8::7"}},
       "127.0.0.1:1",
       200,
       ""},
      {"IPv6 client with port",
       "/api/auth/check?proxy=web",
       {{"X-Real-IP", "[2001:DB8::7]:443"}},
       "127.0.0.1:1",
       200,
       ""},
      {"IPv6 client judged exactly",
       "/api/auth/check?proxy=v6",
       {{"X-Real-IP", "2001:db8::7"}},
       "127.0.0.1:1",
       200,
       ""},
      {"forwarded-for client",
       "/api/auth/check?proxy=web",
       {{"X-Forwarded-For", "none, 203.0.113.9"}},
       "127.0.0.1:1",
       200,
       ""},
      // A request made on the proxy's own host is judged like any other.
      {"client that is itself a trusted proxy, not listed",
       "/api/auth/check?proxy=web",
       {{"X-Real-IP", "127.0.0.1"}},
       "127.0.0.1:1",
       403,
       "source IP not whitelisted"},
      {"client that is itself a trusted proxy, open rule",
       "/api/auth/check?proxy=a%3Cb",
       {{"X-Real-IP", "127.0.0.1"}},
       "127.0.0.1:1",
       200,
       ""},
      {"forwarded-for lines read as one list",
       "/api/auth/check?proxy=web",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.1"}},
       "127.0.0.1:1",
       403,
       "source IP not whitelisted"},
      {"X-Real-IP on two lines names no client",
       "/api/auth/check?proxy=web",
       {{"X-Real-IP", "203.0.113.7"},
        {"X-Real-IP", "198.51.100.1"},
        {"X-Forwarded-For", "203.0.113.8"}},
       "127.0.0.1:1",
       400,
       "missing client IP in X-Real-IP or X-Forwarded-For"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = call("GET", c.target, c.headers, c.peer);
    EXPECT_EQ(r.status(), c.status);
    if (c.message.empty()) {
      // An allowed request has neither body nor headers in the reply, so there is no refusal to
      // look at in the other forms.
      EXPECT_EQ(r.body(), "");
      EXPECT_TRUE(r.headers().empty());
      continue;
    }
    // The page form, titled after the message.
    EXPECT_EQ(titleOf(r.body()), titleForReason(c.message));
    // The "<" after the number makes the match end where the markup goes on, so a longer number
    // would not pass.
    EXPECT_NE(r.body().find("HTTP " + std::to_string(c.status) + "<"), std::string::npos);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "text/html; charset=utf-8");

    // The same refusal in JSON.
    const http::Response j =
        call("GET",
             c.target + (c.target.find('?') == std::string::npos ? "?format=json" : "&format=json"),
             c.headers, c.peer);
    EXPECT_EQ(j.status(), c.status);
    // The message is put in without escaping, which holds only while no row's message contains a
    // quote, a backslash or a control character.
    EXPECT_EQ(j.body(), "{\"ok\":false,\"error\":\"" + c.message + "\"}");

    // And for HEAD only the status.
    const http::Response h = call("HEAD", c.target, c.headers, c.peer);
    EXPECT_EQ(h.status(), c.status);
    EXPECT_EQ(h.body(), "");
    EXPECT_TRUE(h.headers().empty());
  }
  // None of the fixture's rules restricts by country, so the locator must not have been asked by
  // either path.
  EXPECT_TRUE(geo_.calls().empty());
}

TEST_F(AuthCheckTest, PageForm) {
  // With no trusted proxies configured, the status is still 403, but the page is titled as a
  // configuration error and not as an ordinary refusal.
  store_.replaceSettings({});
  const http::Response r = call("GET", "/api/auth/check?proxy=web", {{"X-Real-IP", "1.2.3.4"}});
  EXPECT_EQ(r.status(), 403);
  EXPECT_EQ(titleOf(r.body()), "Configuration error");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"X-Robots-Tag", "noindex"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
  // Six listed headers plus Content-Security-Policy make seven; an extra header fails here. The
  // policy is checked only for presence, as its value contains the script's hash.
  ASSERT_EQ(r.headers().size(), want.size() + 1);
  ASSERT_NE(r.header("Content-Security-Policy"), nullptr);
  for (const auto& [n, v] : want) {
    ASSERT_NE(r.header(n), nullptr) << n;
    EXPECT_EQ(*r.header(n), v);
  }
  EXPECT_NE(r.body().find("<code>web</code>"), std::string::npos);

  // No proxy: the default page without a service line.
  store_.replaceSettings({.trusted_proxies = entries({"127.0.0.1"})});
  const http::Response none = call("GET", "/api/auth/check");
  EXPECT_EQ(titleOf(none.body()), "Access denied");
  EXPECT_EQ(none.body().find("Service: "), std::string::npos);

  // The proxy name goes into the page escaped.
  const http::Response escaped =
      call("GET", "/api/auth/check?proxy=a%3Cb", {{"X-Real-IP", "198.51.100.1"}});
  EXPECT_EQ(escaped.status(), 200);  // open rule
  // The query decodes to x<y" with a space at either end. The spaces are trimmed, and both special
  // characters must appear as entities.
  const http::Response unknown = call("GET", "/api/auth/check?proxy=%20x%3Cy%22%20");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_NE(unknown.body().find("<code>x&lt;y&#34;</code>"), std::string::npos);
  // Searches the whole page, so a raw copy of the name anywhere else in it would fail too.
  EXPECT_EQ(unknown.body().find("x<y"), std::string::npos);
}

TEST_F(AuthCheckTest, JSONForm) {
  // The format value is trimmed and compared without regard to case: "%20JSON%20" still selects
  // JSON.
  const http::Response r = call("GET", "/api/auth/check?format=%20JSON%20");
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.body(), R"({"ok":false,"error":"proxy query parameter required"})");
  // Unlike the page, the JSON form carries the content type and no other header.
  ASSERT_EQ(r.headers().size(), 1u);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");

  // Written with %q, not with the JSON writer: <, > and & stay as they are.
  store_.update([](store::Draft& draft) {
    // This rule has a country list and no address allowlist, so the decision depends on the
    // locator's answer.
    draft.put("geo", store::ProxyRule{
                         .allowed_countries = {"DE"}, .geo_restrict = true, .caddy_auth = true});
  });
  // An empty country with an error text stands for a failed lookup. The text mixes characters that
  // must be escaped (quotes, backslash, newline) with ones that must not be.
  geo_.answer("203.0.113.7", "", "bad \"x\" <y> & \\z\n");
  const http::Response g =
      call("GET", "/api/auth/check?proxy=geo&format=json", {{"X-Real-IP", "203.0.113.7"}});
  EXPECT_EQ(g.status(), 403);
  EXPECT_EQ(g.body(), R"({"ok":false,"error":"geo check failed: bad \"x\" <y> & \\z\n"})");
  // The decision judged the forwarded client, looked up without a port.
  EXPECT_EQ(geo_.calls(), std::vector<std::string>{"203.0.113.7"});
  // The first request of this test, refused for its missing proxy, was answered by the quick path
  // and so is not in the count.
  EXPECT_EQ(declined_, 1) << "only the check that needs a country is the coroutine's";

  // Unless the country is known at once, as from a local database: then the
  // quick path answers it too, as the coroutine would.
  geo_.immediate = true;
  // FR is not in the rule's list, which holds DE alone, so the lookup succeeds and the country
  // itself is refused.
  geo_.answer("203.0.113.8", "FR");
  const http::Response fr =
      call("GET", "/api/auth/check?proxy=geo&format=json", {{"X-Real-IP", "203.0.113.8"}});
  EXPECT_EQ(fr.status(), 403);
  EXPECT_EQ(fr.body(), std::string(R"({"ok":false,"error":")") +
                           reply::reasonText(reply::Code::kCountryRefused, "FR") + "\"}");
  // Still 1 from the earlier request: the quick path took this one, and call() has compared its
  // answer with the coroutine's.
  EXPECT_EQ(declined_, 1);
}

TEST_F(AuthCheckTest, WantsJSON) {
  struct Case {
    std::string target;
    bool json;
  };
  // When format is given twice, the first value decides, whichever way round they are. "+Json%09"
  // decodes to a leading space and a trailing tab, and both are trimmed.
  const std::vector<Case> cases = {
      {"/c?format=json", true},
      {"/c?format=JSON", true},
      {"/c?format=+Json%09", true},
      {"/c?format=j%C5%BFon", true},  // long s folds to s
      {"/c?format=jsonx", false},
      {"/c?format=", false},
      {"/c", false},
      {"/c?format=html&format=json", false},
      {"/c?format=json&format=html", true},
  };
  for (const Case& c : cases) {
    // Asks the function directly with a made-up path, so no rule, peer or client plays a part.
    RequestBuilder b("GET", c.target);
    EXPECT_EQ(wantsAuthCheckJSON(b.get()), c.json) << c.target;
  }
}

TEST_F(AuthCheckTest, OnlyGetAndHead) {
  // Methods are case-sensitive, so "get" is refused like POST. The same request as GET would be
  // allowed, so the 405 can only come from the method.
  for (const char* method : {"POST", "PUT", "get", "OPTIONS"}) {
    const http::Response r =
        call(method, "/api/auth/check?proxy=web", {{"X-Real-IP", "203.0.113.7"}});
    EXPECT_EQ(r.status(), 405) << method;
    EXPECT_EQ(r.body(), "method not allowed\n") << method;
  }
}

TEST_F(AuthCheckTest, DebugLine) {
  // With the comparison on, an answered request would run through both paths and write its line
  // twice, which would upset the count at the end.
  compare_paths_ = false;
  log::setDebugEnabled(true);
  ::testing::internal::CaptureStderr();
  // Peer and client both come with a port and brackets; the line expected below shows them as bare
  // addresses.
  call("GET", "/api/auth/check?proxy=web", {{"X-Real-IP", "[2001:db8::7]:443"}}, "[::1]:5");
  call("GET", "/api/auth/check?proxy=web", {{"X-Real-IP", "198.51.100.1"}});
  call("GET", "/api/auth/check?proxy=web");  // refused before the decision: no line
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The switch outlives this test, so it is turned off before the expectations, where a failure
  // cannot skip it.
  log::setDebugEnabled(false);
  EXPECT_NE(err.find("[DEBUG] auth/check proxy=\"web\" peer=\"::1\" client=\"2001:db8::7\" "
                     "reject=false reason=\"\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[DEBUG] auth/check proxy=\"web\" peer=\"127.0.0.1\" client=\"198.51.100.1\" "
                     "reject=true reason=\"source IP not whitelisted\"\n"),
            std::string::npos)
      << err;
  // Refusal lines come and go with their once-a-second budget; the debug
  // lines are what is counted.
  size_t lines = 0;
  // Each search starts one character after the last match, so every marker is counted once and the
  // loop ends at npos.
  for (size_t at = err.find("[DEBUG]"); at != std::string::npos; at = err.find("[DEBUG]", at + 1)) {
    ++lines;
  }
  // Three calls but two lines: the last one names no client, so it never reaches the decision that
  // is logged.
  EXPECT_EQ(lines, 2u) << err;
}

}  // namespace
}  // namespace quaylock::access
