// Every console route that takes a proxy takes it as "name" and as
// "proxyName" alike, and refuses a request giving both with different
// values instead of picking one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "admin/console.h"
#include "admin/routes.h"
#include "admin/sessions.h"
#include "base/offload.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "store/codec.h"
#include "store/store.h"
#include "throttle/test_support.h"

namespace quaylock::admin {
namespace {

struct Reply {
  int status = 0;
  std::string body;
  bool changed = false;  // the policy differs from the one before
};

// One request to the console routes, as an administrator (no sign-in),
// over a policy of two rules: "own" (allowlist on, one address) and "bare".
Reply call(std::string_view method, std::string_view target, std::string_view body) {
  store::Store store;
  store.update([](store::Draft& draft) {
    store::ProxyRule own;
    own.ips.push_back({"203.0.113.5", Time{}, ""});
    own.ip_allowlist = true;
    own.token = "tok-own";
    draft.put("own", own);
    draft.put("bare", store::ProxyRule{});
  });
  const std::string before = store::encodePolicyFile(*store.snapshot());
  testing::NoLocator locator;
  SessionStore sessions;
  Config config;
  throttle::SigninRegulator regulator{{}};
  Console console{config, store, locator, sessions, regulator};
  http::Router router;
  addConsoleRoutes(router, console);

  // The request views its texts: they are the caller's.
  http::Request request;
  request.setMethod(method);
  request.setTarget(target);
  request.setBody(body);
  request.setRemoteAddr("203.0.113.9:5555");
  request.addHeader("Host", "127.0.0.1:7300");
  http::Response response;
  runToEnd(router.dispatch(request, response));
  return {response.status(), response.body(), store::encodePolicyFile(*store.snapshot()) != before};
}

// "@" in a row's body stands for the proxy's keys, `"k":"v"` each, and in
// its target for `k=v` each.
std::string filled(std::string_view pattern,
                   const std::vector<std::pair<std::string, std::string>>& keys, bool query) {
  std::string given;
  for (const auto& [key, value] : keys) {
    if (!given.empty()) given += query ? "&" : ",";
    given += query ? key + "=" + value : "\"" + key + "\":\"" + value + "\"";
  }
  std::string out(pattern);
  out.replace(out.find('@'), 1, given);
  return out;
}

struct Row {
  const char* method;
  const char* target;
  const char* body;        // empty for GET
  const char* proxy;       // the rule the row names
  const char* shows = "";  // a GET's reply names the proxy so
  std::vector<std::string> keys = {"name", "proxyName"};
};

TEST(ProxyNameTest, EveryRouteTakesNameAndProxyName) {
  const Row rows[] = {
      {"POST", "/api/rule/add", R"({@,"ips":["203.0.113.7"]})", "new"},
      {"POST", "/api/ip/add", R"({@,"ip":"203.0.113.8"})", "own"},
      {"POST", "/api/ip/remove", R"({@,"ip":"203.0.113.5"})", "own"},
      {"POST", "/api/rule/remove", R"({@})", "own"},
      {"POST", "/api/token/rotate", R"({@})", "own"},
      {"POST", "/api/rule/restricted", R"({@,"restrictedAccess":false})", "own"},
      {"POST", "/api/rule/ip-whitelist", R"({@,"enabled":false})", "own"},
      {"POST", "/api/rule/geo-restrict", R"({@,"enabled":true})", "own"},
      {"POST", "/api/rule/caddy-auth", R"({@,"enabled":true})", "own"},
      {"POST", "/api/rule/countries", R"({@,"countries":["de"]})", "bare"},
      {"POST", "/api/rule/self-service", R"({@,"selfServiceMax":3})", "own"},
      {"GET", "/api/rule/entries?@", "", "own", R"("proxyName":"own")"},
      {"GET",
       "/api/explain?@&ip=203.0.113.5",
       "",
       "own",
       R"("proxy":"own")",
       {"proxy", "name", "proxyName"}},
  };
  for (const Row& row : rows) {
    const bool query = std::string_view(row.method) == "GET";
    const std::string_view pattern = query ? row.target : row.body;
    auto send = [&](const std::vector<std::pair<std::string, std::string>>& keys) {
      const std::string text = filled(pattern, keys, query);
      return query ? call(row.method, text, "") : call(row.method, row.target, text);
    };
    // A change changed the policy; a reading names the proxy.
    auto expectDone = [&](const Reply& reply) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      if (query) {
        EXPECT_NE(reply.body.find(row.shows), std::string::npos) << reply.body;
      } else {
        EXPECT_NE(reply.body.find(R"("ok":true)"), std::string::npos) << reply.body;
        EXPECT_TRUE(reply.changed) << reply.body;
      }
    };
    for (const std::string& key : row.keys) {
      SCOPED_TRACE(std::string(row.method) + " " + row.target + " with " + key);
      expectDone(send({{key, row.proxy}}));
    }
    SCOPED_TRACE(std::string(row.method) + " " + row.target + " with both");
    // Given twice alike (spaces aside, as each is trimmed) is given once.
    const std::string spaced = (query ? "%20" : " ") + std::string(row.proxy);
    expectDone(send({{row.keys[0], row.proxy}, {row.keys[1], spaced}}));
    const Reply differ = send({{row.keys[0], row.proxy}, {row.keys[1], "bare2"}});
    EXPECT_EQ(differ.status, 400);
    EXPECT_EQ(differ.body, R"({"error":")" + row.keys[0] + " and " + row.keys[1] +
                               R"( differ","ok":false})"
                               "\n");
    EXPECT_FALSE(differ.changed);
  }
}

}  // namespace
}  // namespace quaylock::admin
