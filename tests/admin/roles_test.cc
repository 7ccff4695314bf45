// Every console route by the kind of caller: an admin account, an owner
// account, a token session and a read-only API key. One row per request;
// the table must hold a row for every route the router has.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "accounts/api_keys.h"
#include "accounts/registry.h"
#include "accounts/temp_dir.h"
#include "accounts/users_file.h"
#include "admin/api_keys.h"
#include "admin/console.h"
#include "admin/routes.h"
#include "admin/sessions.h"
#include "base/offload.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "requests/book.h"
#include "store/store.h"
#include "throttle/test_support.h"

namespace quaylock::admin {
namespace {

using testing::NoLocator;

// Sends each table row once per caller through the console's routes and compares status and body
// with the want at that caller's index, so this order must match kCallerNames and the wants. SetUp
// puts the accounts and the key into a temporary directory, and they last for the whole test;
// run() builds policy, sessions and pending requests anew. It also leaves the request ids, their
// time and the router's routes in members: filled() puts the ids and time into bodies, and the
// routes show at the end whether one lacks a row.
enum Caller { kAdminAccount, kOwnerAccount, kToken, kReadOnlyKey, kCallers };
const char* const kCallerNames[] = {"admin account", "owner account", "token session",
                                    "read-only key"};

// SetUp stores just the hash of this text in the key book, while run() presents the text itself as
// the bearer credential.
constexpr std::string_view kReadOnlySecret =
    "ql_00000000000000000000000000000000000000000000000000000000000000aa";

// The body may hold the placeholders that filled() replaces, so the test copies a want before
// comparing it.
struct Want {
  int status;
  std::string body;  // a trailing '*' matches any rest
};

// Also used for refusals that come with status 200 and "ok":false in the body, such as an unknown
// proxy or request.
Want ok(std::string body = R"({"ok":true})") { return {200, std::move(body)}; }
Want forbidden(std::string_view text) {
  return {403, R"({"error":")" + std::string(text) + R"(","ok":false})"};
}
// The key's reply to every POST row, even where the administrator is told "Unknown proxy": it is
// turned away for writing, whatever the body asks.
const Want kReadOnly = forbidden("This API key may only read");
// The delimiter j is needed because the text contains a parenthesis followed by a quote, after
// "(IPv6", which would end a plain raw string early.
const Want kTooBroad{200, R"j({"error":"network too broad: add a single address or a network no )j"
                          R"j(broader than /16 (IPv4) or /48 (IPv6)","ok":false})j"};

// The request without its wants. The pointers are to literals, so the method and target texts
// outlive the request that refers to them.
struct Row {
  const char* method;
  const char* target;
  const char* body;
};

// Routes are compared by path, so the query is cut: "/api/rule/entries?name=own" gives
// "/api/rule/entries". Without a '?' find() returns npos and substr() takes the whole target.
std::string pathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both accounts can share the dummy hash, because no password is checked here: run() creates
    // their sessions directly.
    accounts::AccountList list;
    list.push_back({.name = "alice", .password = accounts::kDummyHash});
    // bob is given "third" although the policy has no such rule. That separates the two refusals:
    // he gets "Unknown proxy" for it, whereas the token session is told that it is not its proxy.
    list.push_back({.name = "bob",
                    .password = accounts::kDummyHash,
                    .role = accounts::Role::kOwner,
                    .proxies = {"own", "third"}});
    // The file has to be there before the registry loads it. A failed ASSERT in SetUp keeps the
    // test body from running on half-made accounts.
    ASSERT_TRUE(accounts::writeUsersFile(users_path_, list));
    ASSERT_TRUE(registry_.load());
    // No role is given, and /api/session reports the key as admin. Its refusals thus come from
    // read_only alone, and its GET rows expect what the administrator sees.
    accounts::ApiKey key{.name = "ro",
                         .sha256 = accounts::keyHash(kReadOnlySecret),
                         .read_only = true,
                         .created = Time::now()};
    // value_or(false) makes an error fail the assertion just as a plain false does.
    ASSERT_TRUE(runToEnd(keys_.add(key)).value_or(false));
  }

  // One request against a fresh policy.
  http::Response run(const Row& row, Caller caller) {
    store::Store store;
    store.update([](store::Draft& draft) {
      store::ProxyRule own;
      own.ips.push_back({"203.0.113.5", Time{}, "Here"});
      own.token = "tok-own";
      own.ip_allowlist = true;
      draft.put("own", own);
      store::ProxyRule other;
      other.ip_allowlist = true;
      other.token = "tok-other";
      draft.put("other", other);
    });
    NoLocator locator;
    SessionStore sessions;
    const Config config{.users_file = users_path_};
    throttle::SigninRegulator regulator{{}};
    Console console{config, store, locator, sessions, regulator};
    // The console gets plain pointers to the fixture's registry and key book, so what a row writes
    // there outlasts its run: the key "more" from /api/keys/add stays for later rows. The book of
    // requests is local and starts afresh.
    console.accounts = &registry_;
    console.keys = &keys_;
    // A pending access request on each rule; the rows name them by
    // placeholders (ids are random).
    requests::Book book;
    // The fraction of a second is dropped so that the stored time is exactly what filled() writes
    // for ASKED_AT. Both requests get the same time.
    asked_at_ = Time{Time::now().seconds, 0};
    id_own_ = book.ask("own", "198.51.100.20", "hi", asked_at_).request.id;
    id_other_ = book.ask("other", "198.51.100.21", "", asked_at_).request.id;
    console.requests = &book;
    // Has to come after the two ask() calls, since filled() reads the ids from the members;
    // earlier it would insert those of the run before. The result is a named string because the
    // request views its body.
    const std::string body = filled(row.body);
    http::Router router;
    addConsoleRoutes(router, console);
    // Each run replaces the list; the test reads the paths after its last run and ignores the
    // counts.
    routes_ = router.requestCounts();

    http::Request request;
    request.setMethod(row.method);
    request.setTarget(row.target);
    request.setBody(body);
    request.setRemoteAddr("203.0.113.9:5555");
    request.addHeader("Host", "127.0.0.1:7300");
    // The request refers to its header texts: they live to its end.
    std::string cookie, authorization;
    // The accounts and the token come as session cookies, while the key has no session and goes
    // into the Authorization header. Exactly one of the two texts is filled for a caller, and the
    // other header is left out.
    switch (caller) {
      case kAdminAccount:
        cookie = "quaylock_sid=" + *sessions.createAccount("alice", false, {});
        break;
      case kOwnerAccount:
        // The flag and the list repeat bob's role and proxies from SetUp, so a change there has to
        // be made here too.
        cookie = "quaylock_sid=" + *sessions.createAccount("bob", true, {"own", "third"});
        break;
      case kToken:
        cookie = "quaylock_sid=" + *sessions.createScoped("own", "tok-own");
        break;
      case kReadOnlyKey:
        authorization = "Bearer " + std::string(kReadOnlySecret);
        break;
      case kCallers:
        break;
    }
    if (!cookie.empty()) request.addHeader("Cookie", cookie);
    if (!authorization.empty()) request.addHeader("Authorization", authorization);
    http::Response response;
    runToEnd(router.dispatch(request, response));
    return response;
  }

  // Members are built in the order they are declared: the directory first, then the path inside
  // it, then the registry that takes this path. Moving registry_ above users_path_ would hand it a
  // string that does not exist yet.
  accounts::TempDir dir_;
  const std::string users_path_ = dir_.file("users.json");
  accounts::Registry registry_{users_path_};
  FileKeyBook keys_{dir_.file("api_keys.json")};
  std::vector<std::pair<std::string, uint64_t>> routes_;
  // The last run's pending requests.
  std::string id_own_;
  std::string id_other_;
  Time asked_at_;

  // `text` with ID_OWN, ID_OTHER and ASKED_AT as the last run made them.
  std::string filled(std::string text) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"ID_OWN", id_own_},
                                   {"ID_OTHER", id_other_},
                                   {"ASKED_AT", formatRFC3339Seconds(asked_at_)}}) {
      // The search resumes behind the inserted text, so a value is not scanned for its own
      // placeholder. In {"id":"ID_OWN"} the placeholder is found at 7, and with an id of n
      // characters the search goes on at 7 + n. A text without placeholders comes back unchanged.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
      }
    }
    return text;
  }
};

// Returns the result instead of reporting it, so the test can print the caller and the full reply.
// A want with an empty body, as in the 303 rows of /login, accepts an empty body or a lone newline
// and nothing else.
bool matches(const http::Response& got, const Want& want) {
  std::string body = got.body();
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (got.status() != want.status) return false;
  if (want.body.ends_with('*')) return body.starts_with(want.body.substr(0, want.body.size() - 1));
  return body == want.body;
}

TEST_F(RolesTest, EveryRouteByCaller) {
  const std::string kOwnRequest =
      R"({"address":"198.51.100.20","id":"ID_OWN","note":"hi","proxy":"own","time":"ASKED_AT"})";
  const std::string kOtherRequest =
      R"({"address":"198.51.100.21","id":"ID_OTHER","note":"","proxy":"other","time":"ASKED_AT"})";
  const Want kNotForGood = forbidden("Only an administrator can approve a request for good");
  // The reply to a caller that names a request on a rule it does not manage. It does not reveal
  // that the request exists under another rule.
  const Want kUnknownRequestReply = ok(R"({"error":"Unknown request","ok":false})");
  // The full list starts with "other", so a reply starting with "own" shows that the foreign rule
  // was left out ahead of it. What follows the star is not compared.
  const std::string own_list =
      R"({"rules":[{"proxyName":"own","ips":[{"ip":"203.0.113.5","location":"Here"}],)"
      R"("token":"tok-own","ipWhitelist":true,*)";
  const std::string all_list = R"({"rules":[{"proxyName":"other",*)";
  // Unset lists are null for an administrator but [] for an owner or token session, so the two
  // views differ even when nothing is configured.
  const Want admin_settings =
      ok(R"({"adminIPs":null,"strictUnlisted":false,"trustedProxies":null})");
  const Want scoped_settings = ok(R"({"adminIPs":[],"strictUnlisted":false,"trustedProxies":[]})");
  const Want html = ok("<!DOCTYPE html>*");
  const Want own_proxy = forbidden("You can only manage your assigned proxy");
  // Gives the four wants in Caller order, with the same refusal for owner and token session. POST
  // rows leave the last argument out and get kReadOnly; GET rows such as /api/bans pass what the
  // key may read.
  const auto adminOnly = [](std::string_view text, Want admin, Want ro = kReadOnly) {
    return std::vector<Want>{std::move(admin), forbidden(text), forbidden(text), std::move(ro)};
  };
  // The wants are a vector so that a row can list them, take them from adminOnly, or repeat one
  // reply kCallers times.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    std::vector<Want> want;  // by Caller
  };
  // On /login the three callers with a session are redirected, while the key, having none, gets
  // the page. "dropped" is shown to the administrator and the key but not to owner or token
  // session. An approval for 8h has an expiry whose year starts with "2", whereas a permanent one
  // has an empty expiresAt.
  const std::vector<Case> cases = {
      {"GET", "/", "", {html, html, html, html}},
      {"GET", "/login", "", {{303, ""}, {303, ""}, {303, ""}, {200, "<!DOCTYPE html>*"}}},
      {"GET",
       "/api/session",
       "",
       {ok(R"({"account":"alice","ok":true,"role":"admin","scoped":false})"),
        ok(R"({"account":"bob","ok":true,"proxies":["own","third"],"role":"owner","scoped":false})"),
        ok(R"({"ok":true,"proxyName":"own","scoped":true})"),
        ok(R"({"key":"ro","ok":true,"readOnly":true,"role":"admin","scoped":false})")}},
      {"GET", "/api/client-ip", "",
       std::vector<Want>(kCallers, ok(R"({"ipv4":"203.0.113.9","ok":true})"))},
      {"GET", "/api/list", "", {ok(all_list), ok(own_list), ok(own_list), ok(all_list)}},
      {"GET", "/api/rule/entries?name=own", "", std::vector<Want>(kCallers, ok(R"({"entries":*)"))},
      {"GET",
       "/api/rule/entries?name=other",
       "",
       {ok(R"({"entries":*)"), own_proxy, own_proxy, ok(R"({"entries":*)")}},
      {"GET",
       "/api/settings",
       "",
       {admin_settings, scoped_settings, scoped_settings, admin_settings}},
      {"POST", "/api/settings", R"({"strictUnlisted":true})",
       adminOnly("Administrator session required to change access policy", ok())},
      {"POST", "/api/rule/add", R"({"name":"new"})",
       adminOnly("Administrator session required to add rules", ok(R"({"ok":true,"token":""})"))},
      {"POST",
       "/api/ip/add",
       R"({"name":"own","ip":"198.51.100.7"})",
       {ok(), ok(), ok(), kReadOnly}},
      {"POST",
       "/api/ip/add",
       R"({"name":"other","ip":"198.51.100.7"})",
       {ok(), own_proxy, own_proxy, kReadOnly}},
      // An owner is bounded as a token holder is.
      {"POST",
       "/api/ip/add",
       R"({"name":"own","ip":"10.0.0.0/8"})",
       {ok(), kTooBroad, kTooBroad, kReadOnly}},
      // A proxy the owner is given but that has no rule.
      {"POST",
       "/api/ip/add",
       R"({"name":"third","ip":"198.51.100.7"})",
       {ok(R"({"error":"Unknown proxy","ok":false})"),
        ok(R"({"error":"Unknown proxy","ok":false})"), own_proxy, kReadOnly}},
      {"POST",
       "/api/ip/remove",
       R"({"name":"own","ip":"203.0.113.5"})",
       {ok(), ok(), ok(), kReadOnly}},
      {"POST", "/api/rule/remove", R"({"name":"own"})",
       adminOnly("Administrator session required to remove rules", ok())},
      {"POST", "/api/token/rotate", R"({"name":"own"})",
       adminOnly("Only an administrator can rotate the allowlist token",
                 ok(R"({"ok":true,"token":"*)"))},
      {"POST", "/api/rule/restricted", R"({"name":"own","restrictedAccess":true})",
       adminOnly("Administrator session required to change the IP allowlist", ok())},
      {"POST", "/api/rule/ip-whitelist", R"({"name":"own","enabled":true})",
       adminOnly("Administrator session required to change the IP allowlist", ok())},
      {"POST", "/api/rule/geo-restrict", R"({"name":"own","enabled":true})",
       adminOnly("Administrator session required to change geo restrict", ok())},
      {"POST", "/api/rule/caddy-auth", R"({"name":"own","enabled":true})",
       adminOnly("Administrator session required to change Caddy forward auth", ok())},
      {"POST", "/api/rule/countries", R"({"name":"own","countries":[]})",
       adminOnly("Administrator session required to change country restrictions", ok())},
      {"POST", "/api/rule/self-service", R"({"proxyName":"own","selfServiceTTL":"1h"})",
       adminOnly("Administrator session required to change self-service settings", ok())},
      {"GET", "/api/explain?proxy=own&ip=203.0.113.5", "",
       std::vector<Want>(kCallers, ok(R"({"allowed":true,*)"))},
      {"GET",
       "/api/explain?proxy=other&ip=203.0.113.5",
       "",
       {ok(R"({"allowed":*)"), forbidden("You can only explain your assigned proxy"),
        forbidden("You can only explain your assigned proxy"), ok(R"({"allowed":*)")}},
      {"GET", "/api/audit", "",
       adminOnly("Administrator session required to read the activity log", ok("{*"), ok("{*"))},
      {"GET", "/api/status", "", std::vector<Want>(kCallers, ok("{*"))},
      {"GET", "/api/bans", "",
       adminOnly("Administrator session required to manage sign-in bans", ok("{*"), ok("{*"))},
      {"POST", "/api/bans/lift", R"({"kind":"address","key":"203.0.113.7"})",
       adminOnly("Administrator session required to manage sign-in bans", ok("{*"))},
      {"GET", "/api/keys", "",
       adminOnly("Administrator session required to manage API keys",
                 ok(R"({"keys":[{"created":*)"), ok(R"({"keys":[{"created":*)"))},
      {"POST", "/api/keys/add", R"({"name":"more","role":"owner","proxies":["own"]})",
       adminOnly("Administrator session required to manage API keys",
                 ok(R"({"key":{"created":*)"))},
      {"POST", "/api/keys/revoke", R"({"name":"none"})",
       adminOnly("Administrator session required to manage API keys",
                 {404, R"({"error":"Unknown API key","ok":false})"})},
      // Access requests: each caller sees and answers those of the rules it
      // manages; another rule's is unknown to it. Approving for good is an
      // administrator's.
      {"GET",
       "/api/requests",
       "",
       {ok(R"({"dropped":0,"ok":true,"requests":[)" + kOwnRequest + "," + kOtherRequest + "]}"),
        ok(R"({"ok":true,"requests":[)" + kOwnRequest + "]}"),
        ok(R"({"ok":true,"requests":[)" + kOwnRequest + "]}"),
        ok(R"({"dropped":0,"ok":true,"requests":[)" + kOwnRequest + "," + kOtherRequest + "]}")}},
      {"POST",
       "/api/requests/approve",
       R"({"id":"ID_OWN","lifetime":"8h"})",
       {ok(R"({"expiresAt":"2*)"), ok(R"({"expiresAt":"2*)"), ok(R"({"expiresAt":"2*)"),
        kReadOnly}},
      {"POST",
       "/api/requests/approve",
       R"({"id":"ID_OWN","lifetime":"permanent"})",
       {ok(R"({"expiresAt":"","ok":true})"), kNotForGood, kNotForGood, kReadOnly}},
      {"POST",
       "/api/requests/approve",
       R"({"id":"ID_OTHER","lifetime":"1h"})",
       {ok(R"({"expiresAt":"2*)"), kUnknownRequestReply, kUnknownRequestReply, kReadOnly}},
      {"POST", "/api/requests/refuse", R"({"id":"ID_OWN"})", {ok(), ok(), ok(), kReadOnly}},
      {"POST",
       "/api/requests/refuse",
       R"({"id":"ID_OTHER"})",
       {ok(), kUnknownRequestReply, kUnknownRequestReply, kReadOnly}},
      {"POST", "/api/rule/requests", R"({"name":"own","enabled":true})",
       adminOnly("Administrator session required to change access requests", ok())},
  };
  std::set<std::string> covered = {"/api/login", "/api/logout"};  // no caller yet: sign-in
  for (const Case& c : cases) {
    covered.insert(pathOf(c.target));
    // A row with too few wants would make the index below read past the end, so the test stops
    // here.
    ASSERT_EQ(c.want.size(), size_t{kCallers}) << c.target;
    for (int k = 0; k < kCallers; ++k) {
      const Row row{c.method, c.target, c.body};
      // A separate run for each caller: the request that one caller approves or refuses has to be
      // pending again for the next.
      const http::Response got = run(row, static_cast<Caller>(k));
      // Filled after run(), because the ids in the expected body are those of the run just made;
      // the copy leaves the table's text with its placeholders for the next caller.
      Want want = c.want[static_cast<size_t>(k)];
      want.body = filled(want.body);
      const std::string at =
          std::string(c.method) + " " + c.target + " " + c.body + " as " + kCallerNames[k];
      EXPECT_TRUE(matches(got, want)) << at << ": got " << got.status() << " " << got.body();
    }
  }
  // A route added to the console without a row fails here. The comparison is by path, so one row
  // covers a path whatever its method.
  for (const auto& [route, count] : routes_) {
    EXPECT_TRUE(covered.contains(route)) << route << " has no row in the table";
  }
}

}  // namespace
}  // namespace quaylock::admin
