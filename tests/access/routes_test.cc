/*
 * Registers the access endpoints on a real router and sends requests through its dispatch, so that
 * paths and handlers are tested together. The rules of each endpoint are left to other tests.
 */
#include "access/routes.h"

#include <gtest/gtest.h>

#include "access/test_support.h"
#include "base/offload.h"
#include "http/router.h"
#include "store/store.h"

namespace quaylock::access {
namespace {

TEST(AccessRoutesTest, RegistersTheEndpoints) {
  store::Store store;
  testing::FakeLocator geo;
  http::Router router;
  const Config config;
  const AccessDeps deps{store, geo, config};
  addAccessRoutes(router, deps);
  // The cases below use three distinct paths; an added endpoint has to raise this number.
  EXPECT_EQ(router.size(), 3u);

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The store is left empty, so the check for proxy "web" finds no rule and is refused. As the
  // reply to a HEAD, it has no body.
  const Case cases[] = {
      {"POST", "/handler?op=Ping", 200, "{\"reject\":false,\"unchange\":true}\n"},
      {"GET", "/handler", 405, "method not allowed\n"},
      {"HEAD", "/api/auth/check?proxy=web", 403, ""},
      {"GET", "/.quaylock/request", 405, "method not allowed\n"},
      // Without a book of requests none are taken.
      {"POST", "/.quaylock/request", 403,
       "{\"error\":\"Access requests are not taken for this service.\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    testing::RequestBuilder b(c.method, c.target);
    b.peer("127.0.0.1:1");
    http::Response r;
    runToEnd(router.dispatch(b.get(), r));
    EXPECT_EQ(r.status(), c.status) << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
  }
}

}  // namespace
}  // namespace quaylock::access
