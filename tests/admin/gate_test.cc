// The gate and the rights of each kind of caller, through the console's
// routes: route x caller -> status and body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/console.h"
#include "admin/editing.h"
#include "admin/listing.h"
#include "admin/routes.h"
#include "admin/sessions.h"
#include "base/offload.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "store/store.h"
#include "throttle/test_support.h"

namespace quaylock::admin {
namespace {

using testing::NoLocator;

// kScopedStale signed in with a token its rule no longer holds.
enum Caller { kNoSignIn, kNoSession, kAdmin, kScopedOwn, kScopedOther, kScopedStale, kCallers };

// The listing's JSON for the rule that putOwnRule stores, compared byte for byte, so the two have
// to be changed together. putOwnRule sets ip_allowlist alone, yet both ipWhitelist and
// restrictedAccess are expected to be true, and the entry's time does not appear.
constexpr std::string_view kOwnRule =
    R"({"proxyName":"own","ips":[{"ip":"203.0.113.5","location":"Here"}],"token":"tok-own",)"
    R"("ipWhitelist":true,"geoRestrict":false,"caddyAuth":false,"restrictedAccess":true})";
// Expected from the gate and from the handlers' own second look alike, so a caller gets the same
// reply whichever of the two refuses it.
constexpr std::string_view kUnauthorized = R"({"error":"Unauthorized","login":true,"ok":false})";
constexpr std::string_view kOK = R"({"ok":true})";

// Without the '*' the whole body has to match, so a new field in a reply breaks its row. The star
// is for parts that vary, such as a freshly made token.
struct Want {
  int status;
  std::string body;  // a trailing '*' matches any rest
};

// Stands for status 200, not for success: refusals such as "Unknown proxy" or a network that is
// too broad also come with 200 and say "ok":false in the body.
Want ok(std::string body = std::string(kOK)) { return {200, std::move(body)}; }
Want forbidden(std::string_view text) {
  return {403, R"({"error":")" + std::string(text) + R"(","ok":false})"};
}

// One request with its reply by caller. kNoSignIn shares the admin column, while kNoSession and
// kScopedStale have none, since their reply depends on the path alone.
struct Row {
  const char* method;
  const char* path;
  const char* body;
  Want admin, own, other;
};

// The rule kOwnRule lists, holding the token "tok-own".
void putOwnRule(store::Draft& draft) {
  store::ProxyRule own;
  own.ips.push_back({"203.0.113.5", Time{}, "Here"});
  own.token = "tok-own";
  own.ip_allowlist = true;
  draft.put("own", own);
}

// The store, sessions and router are built anew for each request, so a row that removes a rule or
// rotates a token leaves nothing behind for the next caller or row, and rows may stand in any
// order.
class GateTest : public ::testing::Test {
 protected:
  // Runs one request against a fresh policy as the given caller.
  http::Response run(const Row& row, Caller caller) {
    store::Store store;
    store.update([](store::Draft& draft) {
      putOwnRule(draft);
      // The second rule is what a session for "own" must not see or change; with one rule, a full
      // list and a list cut to the caller's rule would look the same.
      store::ProxyRule other;
      other.ip_allowlist = true;
      other.token = "tok-other";
      draft.put("other", other);
    });
    NoLocator locator;
    SessionStore sessions;
    Config config;
    // A configured user and password make the gate ask for a session. kNoSignIn leaves both unset
    // and is then served as an administrator with no cookie at all.
    if (caller != kNoSignIn) {
      config.plugin_user = "admin";
      config.plugin_password = "pw";
    }
    throttle::SigninRegulator regulator{{}};
    Console console{config, store, locator, sessions, regulator};
    http::Router router;
    addConsoleRoutes(router, console);

    // Sessions are created straight in the SessionStore, bypassing the login route. For kNoSignIn
    // and kNoSession the text stays empty and no Cookie header is sent. It is declared out here
    // because the request refers to it until dispatch ends.
    std::string cookie;
    if (caller == kAdmin) cookie = "quaylock_sid=" + *sessions.createAdmin();
    if (caller == kScopedOwn) cookie = "quaylock_sid=" + *sessions.createScoped("own", "tok-own");
    if (caller == kScopedOther) {
      cookie = "quaylock_sid=" + *sessions.createScoped("other", "tok-other");
    }
    // The session names an existing rule, but its token differs from the rule's "tok-own", as
    // after a rotation. Finding the session is therefore not enough for the gate: it has to
    // compare the token too.
    if (caller == kScopedStale) {
      cookie = "quaylock_sid=" + *sessions.createScoped("own", "tok-own-before");
    }

    http::Request request;
    request.setMethod(row.method);
    request.setTarget(row.path);
    request.setBody(row.body);
    // The /api/client-ip rows expect this address back without its port.
    request.setRemoteAddr("203.0.113.9:5555");
    request.addHeader("Host", "127.0.0.1:7300");
    if (!cookie.empty()) request.addHeader("Cookie", cookie);
    http::Response response;
    // Drives the coroutine to its end, so the response is complete and the locals that the console
    // and the request refer to are still alive while it runs.
    runToEnd(router.dispatch(request, response));
    return response;
  }
};

// Drops one final newline, so expected texts can leave it out. A want of "abc*" accepts "abcdef"
// but not an empty body. EXPECT is used throughout, so one bad row is reported under its name and
// the table goes on.
void expectReply(const http::Response& got, const Want& want, const std::string& where) {
  EXPECT_EQ(got.status(), want.status) << where;
  std::string body = got.body();
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (want.body.ends_with('*')) {
    EXPECT_TRUE(body.starts_with(want.body.substr(0, want.body.size() - 1)))
        << where << ": " << body;
  } else {
    EXPECT_EQ(body, want.body) << where;
  }
}

TEST_F(GateTest, RouteByCaller) {
  // A token session gets a list of just its own rule. The administrator's row is matched up to the
  // start of "other", which is listed ahead of "own" although "own" is put first.
  const std::string own_list = "{\"rules\":[" + std::string(kOwnRule) + "]}";
  const std::string other_list =
      R"({"rules":[{"proxyName":"other","ips":null,"token":"tok-other","ipWhitelist":true,)"
      R"("geoRestrict":false,"caddyAuth":false,"restrictedAccess":true}]})";
  const Row rows[] = {
      {"GET", "/", "", ok("<!DOCTYPE html>*"), ok("<!DOCTYPE html>*"), ok("<!DOCTYPE html>*")},
      {"GET", "/api/session", "", ok(R"({"ok":true,"scoped":false})"),
       ok(R"({"ok":true,"proxyName":"own","scoped":true})"),
       ok(R"({"ok":true,"proxyName":"other","scoped":true})")},
      {"GET", "/api/client-ip", "", ok(R"({"ipv4":"203.0.113.9","ok":true})"),
       ok(R"({"ipv4":"203.0.113.9","ok":true})"), ok(R"({"ipv4":"203.0.113.9","ok":true})")},
      {"GET", "/api/list", "", ok(R"({"rules":[{"proxyName":"other","ips":null,*)"), ok(own_list),
       ok(other_list)},
      {"GET", "/api/settings", "",
       ok(R"({"adminIPs":null,"strictUnlisted":false,"trustedProxies":null})"),
       ok(R"({"adminIPs":[],"strictUnlisted":false,"trustedProxies":[]})"),
       ok(R"({"adminIPs":[],"strictUnlisted":false,"trustedProxies":[]})")},
      {"POST", "/api/settings", R"({"strictUnlisted":true})", ok(),
       forbidden("Administrator session required to change access policy"),
       forbidden("Administrator session required to change access policy")},
      {"POST", "/api/rule/add", R"({"name":"new"})", ok(R"({"ok":true,"token":""})"),
       forbidden("Administrator session required to add rules"),
       forbidden("Administrator session required to add rules")},
      {"POST", "/api/ip/add", R"({"name":" own","ip":"198.51.100.7"})", ok(), ok(),
       forbidden("You can only manage your assigned proxy")},
      // Token holders add no network broader than /16.
      {"POST", "/api/ip/add", R"({"name":"own","ip":"10.0.0.0/8"})", ok(),
       ok(R"j({"error":"network too broad: add a single address or a network no broader )j"
          R"j(than /16 (IPv4) or /48 (IPv6)","ok":false})j"),
       forbidden("You can only manage your assigned proxy")},
      {"POST", "/api/ip/add", R"({"name":"own","ip":"10.1.0.0/16"})", ok(), ok(),
       forbidden("You can only manage your assigned proxy")},
      {"POST", "/api/ip/remove", R"({"name":"own ","ip":"203.0.113.5"})", ok(), ok(),
       forbidden("You can only manage your assigned proxy")},
      {"POST", "/api/ip/add", R"({"name":"OWN","ip":"198.51.100.7"})",
       ok(R"({"error":"Unknown proxy","ok":false})"),
       forbidden("You can only manage your assigned proxy"),
       forbidden("You can only manage your assigned proxy")},
      {"POST", "/api/rule/remove", R"({"name":"own"})", ok(),
       forbidden("Administrator session required to remove rules"),
       forbidden("Administrator session required to remove rules")},
      {"POST", "/api/token/rotate", R"({"name":"own"})", ok(R"({"ok":true,"token":"*)"),
       forbidden("Only an administrator can rotate the allowlist token"),
       forbidden("Only an administrator can rotate the allowlist token")},
      {"POST", "/api/rule/restricted", R"({"name":"own","restrictedAccess":true})", ok(),
       forbidden("Administrator session required to change the IP allowlist"),
       forbidden("Administrator session required to change the IP allowlist")},
      {"POST", "/api/rule/ip-whitelist", R"({"name":"own","enabled":true})", ok(),
       forbidden("Administrator session required to change the IP allowlist"),
       forbidden("Administrator session required to change the IP allowlist")},
      {"POST", "/api/rule/geo-restrict", R"({"name":"own","enabled":true})", ok(),
       forbidden("Administrator session required to change geo restrict"),
       forbidden("Administrator session required to change geo restrict")},
      {"POST", "/api/rule/caddy-auth", R"({"name":"own","enabled":true})", ok(),
       forbidden("Administrator session required to change Caddy forward auth"),
       forbidden("Administrator session required to change Caddy forward auth")},
      {"POST", "/api/rule/countries", R"({"name":"own","countries":[]})", ok(),
       forbidden("Administrator session required to change country restrictions"),
       forbidden("Administrator session required to change country restrictions")},
      // The method test of the switches comes before the rights test.
      {"GET",
       "/api/rule/countries",
       "",
       {405, "method not allowed"},
       {405, "method not allowed"},
       {405, "method not allowed"}},
      {"GET",
       "/api/none",
       "",
       {404, "404 page not found"},
       {404, "404 page not found"},
       {404, "404 page not found"}},
  };
  for (const Row& row : rows) {
    const std::string where = std::string(row.method) + " " + row.path + " " + row.body;
    // The cast relies on the enumerators counting up from 0 with kCallers last; a new caller goes
    // before kCallers and needs a case in the switch.
    for (int c = 0; c < kCallers; ++c) {
      const Caller caller = static_cast<Caller>(c);
      http::Response got = run(row, caller);
      const std::string at = where + " caller " + std::to_string(c);
      switch (caller) {
        case kNoSignIn:
        case kAdmin:
          expectReply(got, row.admin, at);
          break;
        case kScopedOwn:
          expectReply(got, row.own, at);
          break;
        case kScopedOther:
          expectReply(got, row.other, at);
          break;
        // The gate answers these two before routing matters: GET /api/rule/countries and the
        // unknown /api/none give 401 here, not the 405 and 404 in their rows. Outside /api/ the
        // reply is a redirect to the sign-in page instead of JSON.
        case kNoSession:
        case kScopedStale:
          if (std::string_view(row.path).starts_with("/api/")) {
            expectReply(got, {401, std::string(kUnauthorized)}, at);
          } else {
            EXPECT_EQ(got.status(), 303) << at;
            // ASSERT rather than EXPECT, because the next line dereferences the pointer.
            ASSERT_NE(got.header("Location"), nullptr) << at;
            EXPECT_EQ(*got.header("Location"), "/login") << at;
          }
          break;
        case kCallers:
          break;
      }
    }
  }
}

// The token may change between the gate's look and the handler's: the
// handlers look again on the policy they work on.
TEST_F(GateTest, HandlersRefuseASessionWhoseTokenWentAfterTheGate) {
  // The handlers are called through pointers, with no router in between, so the gate does not run
  // and a refusal can come from the handler alone.
  struct Case {
    const char* path;
    const char* body;
    boost::asio::awaitable<void> (*handler)(Console&, const http::Request&, http::Response&,
                                            const SessionInfo&);
  };
  const Case cases[] = {
      {"/api/list", "", handleAPIList},
      {"/api/ip/add", R"({"name":"own","ip":"198.51.100.7"})", handleAPIIPAdd},
      {"/api/ip/remove", R"({"name":"own","ip":"203.0.113.5"})", handleAPIIPRemove},
  };
  for (const Case& c : cases) {
    store::Store store;
    store.update(putOwnRule);
    // Taken before the call, to compare the rule with afterwards.
    const store::Snapshot before = store.snapshot();
    NoLocator locator;
    SessionStore sessions;
    const Config config{.plugin_user = "admin", .plugin_password = "pw"};
    throttle::SigninRegulator regulator{{}};
    Console console{config, store, locator, sessions, regulator};
    // Made by hand as the gate would have passed it on: scoped to "own", but with the hash of a
    // token that the rule no longer holds.
    SessionInfo stale{.scoped = true, .proxy_name = "own", .token_hash = hashToken("tok-before")};

    http::Request request;
    request.setMethod("POST");
    request.setTarget(c.path);
    request.setBody(c.body);
    http::Response response;
    runToEnd(c.handler(console, request, response, stale));
    expectReply(response, {401, std::string(kUnauthorized)}, c.path);
    EXPECT_EQ(store.snapshot()->find("own")->rule(), before->find("own")->rule()) << c.path;
  }
}

// With no sign-in configured the gate lets these requests through as an administrator's, so the
// 403 has to come from the origin check and not from missing rights. Login and logout are held to
// it as well as the routes that change the policy.
TEST_F(GateTest, CrossOriginWritesAreRefusedAfterTheGate) {
  // Just the body of this row is used; its wants stay empty.
  const Row row{"POST", "/api/rule/remove", R"({"name":"own"})", {}, {}, {}};
  // The helper sends no Origin; check through a request of our own instead.
  store::Store store;
  NoLocator locator;
  SessionStore sessions;
  const Config config;  // no sign-in
  throttle::SigninRegulator regulator{{}};
  Console console{config, store, locator, sessions, regulator};
  http::Router router;
  addConsoleRoutes(router, console);
  for (const char* path : {"/api/rule/remove", "/api/login", "/api/logout", "/api/settings"}) {
    http::Request request;
    request.setMethod("POST");
    request.setTarget(path);
    request.setBody(row.body);
    // Browsers set this header themselves, and "cross-site" says that another site's page started
    // the request. run() sends neither it nor an Origin, and its writes are accepted.
    request.addHeader("Sec-Fetch-Site", "cross-site");
    request.addHeader("Host", "127.0.0.1:7300");
    http::Response response;
    runToEnd(router.dispatch(request, response));
    expectReply(response, forbidden("cross-origin request refused"), path);
  }
}

}  // namespace
}  // namespace quaylock::admin
