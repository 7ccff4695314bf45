/*
 * Checks how request targets become routes: path cleaning, the 301 to the clean path, exact lookup
 * with a catch-all, and the body limit found by the same rules. Path cleaning is tested directly.
 * The fixture's routes then answer with their own path, or with "index " and the request's path
 * for the catch-all, so a reply body shows which route ran. Requests run straight through the
 * router to the end of its coroutine, with no server or socket. The last test covers how a
 * response replaces and adds headers.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/offload.h"

namespace quaylock::http {
namespace {

TEST(CanonicalPathTest, Cleans) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A trailing slash survives cleaning, so "/a/b/../" gives "/a/" while "/a/b/.." gives "/a".
  // Going up from the root stays at the root, and a segment such as "..." or "..c" is an ordinary
  // name.
  const std::vector<Case> cases = {
      {"/", "/"},
      {"", "/"},
      {"/handler", "/handler"},
      {"//handler", "/handler"},
      {"/api//list", "/api/list"},
      {"/api/../handler", "/handler"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/api/", "/api/"},
      {"/api//", "/api/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/...", "/..."},
      {"/a/.b/..c", "/a/.b/..c"},
      {"handler", "/handler"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalPath(c.in), c.out) << c.in;
}

// The quick test must agree with building the path, on every short path
// made of the characters that matter.
TEST(CanonicalPathTest, QuickTestAgreesWithBuildingThePath) {
  // Grows every string over the three characters, one length per round, starting from the empty
  // one: 1 + 3 + 9 + ... + 2187 = 3280 paths.
  std::vector<std::string> paths{""};
  for (int length = 1; length <= 7; ++length) {
    // Collected apart, because appending to paths inside the loop over it would invalidate the
    // iterators.
    std::vector<std::string> longer;
    for (const std::string& p : paths) {
      // paths holds all shorter lengths too; extending those again would add duplicates.
      if (p.size() + 1 != static_cast<size_t>(length)) continue;
      for (char c : std::string_view("/.a")) longer.push_back(p + c);
    }
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  for (const std::string& p : paths) {
    EXPECT_EQ(isCanonicalPath(p), canonicalPath(p) == p) << '"' << p << '"';
  }
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    for (const char* path : {"/handler", "/api/list", "/login"}) {
      router_.add(path, plain([path](const Request&, Response& w) { w.setBody(path); }));
    }
    router_.add("/", plain([](const Request& r, Response& w) {
                  w.setBody("index " + std::string(r.path()));
                }));
  }

  // The request and response are locals, which is enough because runToEnd finishes the handler
  // before they go out of scope.
  Response dispatch(const std::string& method, const std::string& target) {
    Request r;
    r.setMethod(method);
    r.setTarget(target);
    Response w;
    runToEnd(router_.dispatch(r, w));
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, RedirectsToCanonicalPath) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  // The query is carried over untouched, but an empty one loses its "?". An escaped slash
  // separates segments: "/a%2F..%2Flogin" decodes to "/a/../login" and so becomes "/login".
  const std::vector<Case> cases = {
      {"GET", "//handler", "/handler"},
      {"POST", "/api/../handler", "/handler"},
      {"GET", "/a/./b", "/a/b"},
      {"GET", "/api//list?a=1&b=2", "/api/list?a=1&b=2"},
      {"GET", "/x/../api/list/?q", "/api/list/?q"},
      {"GET", "/a/..?", "/"},
      {"GET", "/%2E%2E/handler", "/handler"},  // escapes count as what they stand for
      {"GET", "/a%2F..%2Flogin", "/login"},
      {"GET", "/x/../a%20b", "/a%20b"},  // and the Location is escaped again
      {"GET", "http://h/./handler?z", "/handler?z"},
  };
  for (const Case& c : cases) {
    Response w = dispatch(c.method, c.target);
    EXPECT_EQ(w.status(), 301) << c.target;
    // A missing header is a null pointer, so this must stop the test before the dereference below.
    ASSERT_NE(w.header("Location"), nullptr) << c.target;
    EXPECT_EQ(*w.header("Location"), c.location) << c.target;
  }
}

// The body limit is that of the route the request goes to, as routing finds
// it: escapes decoded, a redirected path by its canonical form.
TEST_F(RouterTest, BodyLimitOfTheRouteTheRequestGoesTo) {
  router_.add("/big", plain([](const Request&, Response&) {}), MaxBody{1 << 20});
  // Read from the default, so the cases hold if that default changes.
  const size_t small = MaxBody{}.bytes;
  const struct {
    const char* method;
    const char* target;
    size_t limit;
  } cases[] = {
      {"POST", "/big", 1 << 20},
      {"PUT", "/big?x=1", 1 << 20},
      {"POST", "/b%69g", 1 << 20},
      {"POST", "//big", 1 << 20},
      {"POST", "/x/../big", 1 << 20},
      {"POST", "http://h/big", 1 << 20},
      {"POST", "/handler", small},
      {"POST", "/unknown", small},  // the catch-all's
      {"GET", "/big", 0},
      {"HEAD", "/big", 0},
      {"POST", "*", 0},
      {"POST", "/%zz", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router_.bodyLimit(c.method, c.target), c.limit) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, RedirectBodyOnlyForGetAndHead) {
  // The query reaches the HTML body, so its angle brackets must come out escaped.
  Response get = dispatch("GET", "//handler?a=<b>");
  EXPECT_EQ(get.body(), "<a href=\"/handler?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(*get.header("Content-Type"), "text/html; charset=utf-8");
  Response post = dispatch("POST", "//handler");
  EXPECT_EQ(post.body(), "");
  EXPECT_EQ(post.header("Content-Type"), nullptr);
}

TEST_F(RouterTest, ExactCaseSensitiveRoutesWithCatchAll) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // A trailing slash or another case makes a different path, which falls to the catch-all.
  const std::vector<Case> cases = {
      {"GET", "/handler", "/handler"},
      {"POST", "/handler?x=1", "/handler"},
      {"DELETE", "/api/list", "/api/list"},
      {"GET", "/api/list/", "index /api/list/"},
      {"GET", "/API/list", "index /API/list"},
      {"GET", "/api/unknown", "index /api/unknown"},
      {"GET", "/favicon.ico", "index /favicon.ico"},
      {"GET", "/", "index /"},
      {"GET", "/%68andler", "/handler"},    // decoded before lookup
      {"CONNECT", "/a//b", "index /a//b"},  // CONNECT is never redirected
  };
  for (const Case& c : cases) {
    Response w = dispatch(c.method, c.target);
    EXPECT_EQ(w.status(), 200) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

TEST_F(RouterTest, BadTargetsAre400) {
  // Two targets without a leading slash and two broken escapes. canonicalPath would turn "handler"
  // into "/handler", yet dispatch refuses it, catch-all or not.
  for (const char* target : {"*", "handler", "/a%zz", "/%"}) {
    Response w = dispatch("GET", target);
    EXPECT_EQ(w.status(), 400) << target;
  }
}

TEST(RouterNoCatchAllTest, UnknownPathIs404PlainText) {
  Router router;
  router.add("/handler", plain([](const Request&, Response& w) { w.setBody("h"); }));
  Request r;
  r.setMethod("GET");
  r.setTarget("/other");
  Response w;
  runToEnd(router.dispatch(r, w));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(*w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*w.header("X-Content-Type-Options"), "nosniff");
}

TEST(ResponseTest, SetHeaderReplacesAnyCase) {
  Response w;
  w.setHeader("Content-Type", "text/html");
  w.addHeader("Set-Cookie", "a=1");
  w.addHeader("Set-Cookie", "b=2");
  w.setHeader("content-type", "application/json");
  EXPECT_EQ(*w.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(w.headers().size(), 3u);
  w.setHeader("set-cookie", "c=3");
  // Setting replaces both cookies with one, which leaves it and the content type.
  EXPECT_EQ(w.headers().size(), 2u);
  EXPECT_EQ(*w.header("Set-Cookie"), "c=3");
  EXPECT_EQ(w.header("Location"), nullptr);
}

}  // namespace
}  // namespace quaylock::http
