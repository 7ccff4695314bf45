// Sign-in regulation through the console's routes: what /api/login answers
// to a run of attempts from several clients, with a clock the test moves.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "admin/bans.h"
#include "admin/console.h"
#include "admin/routes.h"
#include "admin/sessions.h"
#include "admin/signin.h"
#include "audit/appender.h"
#include "base/offload.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "store/store.h"
#include "throttle/test_support.h"

namespace quaylock::admin {
namespace {

// Both this and kToken contain the text "Secret", which Sequences searches for in every log line.
// A new value without it would let that check pass whatever was logged.
constexpr char kPassword[] = "pass-Secret-1";
constexpr char kToken[] = "tok-Secret-0123456789abcdef0123456789abcdef";

using testing::retryAfter;

// One request: after `after_s` seconds, `body` from `peer` (with an
// X-Forwarded-For when given) answers `status`; for 429, Retry-After.
struct Try {
  // Counted from the try before, not from the start of the case: 299 and then 1 puts the later try
  // 300 s after the ban began.
  int after_s;
  const char* body;
  const char* peer;
  int status;
  // Compared only when status is 429. For other answers the test expects "none" from retryAfter,
  // whatever stands here.
  int retry_after = 0;
  const char* forwarded_for = nullptr;
};

// The raw string ends just before the value and the plain literal closes the JSON, giving
// {"username":"admin","password":"pass-Secret-1"}. The bodies are at namespace scope so that the
// pointers from c_str() in the tables stay valid through each test.
const std::string kRight = std::string(R"({"username":"admin","password":")") + kPassword + "\"}";
const std::string kRightToken = std::string(R"({"token":")") + kToken + "\"}";
// Names the configured user, so each failure counts twice: against the client's address and
// against the user name "admin".
constexpr char kWrong[] = R"({"username":"admin","password":"guess"})";
// Carries no user name, so a failure counts against the address alone. The cases use it where a
// ban on "admin" would blur the result.
constexpr char kWrongToken[] = R"({"token":"tok-guess"})";

// A console with sign-in, a rule holding kToken, 127.0.0.1 as a trusted
// proxy, 192.0.2.50 as an admin address, and a regulator that bans after
// three failures.
struct Bench {
  // The members are all built before this body runs, so the store can be filled and the routes
  // bound to the finished console.
  Bench() {
    store.update([](store::Draft& draft) {
      store::ProxyRule web;
      web.ip_allowlist = true;
      web.token = kToken;
      draft.put("web", web);
    });
    store.replaceSettings(
        {.admin_ips = {{"192.0.2.50", {}, ""}}, .trusted_proxies = {{"127.0.0.1", {}, ""}}});
    addConsoleRoutes(router, console);
  }

  // Moves the clock, then sends the body through the real route and returns the finished response.
  // The clock, counts and bans carry over from call to call on one Bench. The status and
  // retry_after in t are left for the caller to compare.
  http::Response login(const Try& t) {
    regulated.time.advance(std::chrono::seconds(t.after_s));
    http::Request request;
    request.setMethod("POST");
    request.setTarget("/api/login");
    request.setBody(t.body);
    request.setRemoteAddr(t.peer);
    if (t.forwarded_for != nullptr) request.addHeader("X-Forwarded-For", t.forwarded_for);
    http::Response response;
    runToEnd(router.dispatch(request, response));
    return response;
  }

  // A console API call with the session `cookie` (none: empty); the texts
  // must outlive the call.
  http::Response call(std::string_view method, std::string_view target, std::string_view body,
                      const std::optional<std::string>& cookie) {
    http::Request request;
    request.setMethod(method);
    request.setTarget(target);
    request.setBody(body);
    // A fixed client that no sign-in here uses, so failures and bans never touch it.
    // BansAreListedAndLifted expects it, without the port, as the source of the audit line.
    request.setRemoteAddr("198.51.100.77:1");
    // Kept in a named local so that the text is still there while the request is dispatched.
    const std::string header = cookie ? std::string(kSessionCookie) + "=" + *cookie : "";
    // No cookie means no header at all, rather than an empty one; this is how the 401 cases ask
    // without a session.
    if (cookie) request.addHeader("Cookie", header);
    http::Response response;
    runToEnd(router.dispatch(request, response));
    return response;
  }

  // Members are built in the order written, and console is made from config, store, locator,
  // sessions and the regulator, so it must stay below them.
  testing::TestRegulator regulated;
  store::Store store;
  testing::NoLocator locator;
  SessionStore sessions;
  // The user name has to match the one in kRight and kWrong, or the right password would not sign
  // in.
  const Config config{.plugin_user = "admin", .plugin_password = kPassword};
  Console console{config, store, locator, sessions, regulated.regulator};
  http::Router router;
};

// Each case is a run of tries in order on one console; a later answer depends on the failures,
// successes and clock moves before it.
TEST(SigninRegulation, Sequences) {
  const char* a = "198.51.100.1:4000";
  const char* b = "198.51.100.2:4000";
  const char* c = "198.51.100.3:4000";
  // In the cases that send the right password from here, this address has no failure of its own. A
  // 429 can then come only from the ban on the user name.
  const char* d = "198.51.100.4:4000";
  const char* proxy = "127.0.0.1:4000";
  // The first case traced: the third failure at 0 s starts a ban of 300 s, so a try at once is
  // told 300, one at 299 s is told 1, and one at 300 s gets in. Its refusals carry the right
  // password, which shows that being refused does not lengthen the ban.
  const struct {
    const char* name;
    std::vector<Try> tries;
  } cases[] = {
      {"a ban refuses the right password until it ends",
       {{0, kWrong, a, 401},
        {0, kWrong, a, 401},
        {0, kWrong, a, 401},
        {0, kRight.c_str(), a, 429, 300},
        {299, kRight.c_str(), a, 429, 1},
        {1, kRight.c_str(), a, 200}}},
      {"a user name is banned from every address, for passwords only",
       {{0, kWrong, a, 401},
        {0, kWrong, b, 401},
        {0, kWrong, c, 401},
        {0, kRight.c_str(), d, 429, 300},
        {0, R"({"username":"other","password":"x"})", d, 401},
        {0, kRightToken.c_str(), d, 200}}},
      {"token failures ban the address for both kinds of sign-in",
       {{0, kWrongToken, a, 401},
        {0, kWrongToken, a, 401},
        {0, kWrongToken, a, 401},
        {0, kRightToken.c_str(), a, 429, 300},
        {0, kRight.c_str(), a, 429, 300},
        {0, kRight.c_str(), b, 200}}},
      {"a success clears the address's count",
       {{0, kWrongToken, a, 401},
        {0, kWrongToken, a, 401},
        {0, kRightToken.c_str(), a, 200},
        {0, kWrongToken, a, 401},
        {0, kWrongToken, a, 401},
        {0, kRightToken.c_str(), a, 200}}},
      {"a body that is not JSON checks no credential and counts nothing",
       {{0, "{", a, 400}, {0, "[]", a, 400}, {0, "nope", a, 400}, {0, kRight.c_str(), a, 200}}},
      {"IPv6 clients count by their /64",
       {{0, kWrongToken, "[2001:db8:1:2::1]:1", 401},
        {0, kWrongToken, "[2001:db8:1:2::2]:1", 401},
        {0, kWrongToken, "[2001:db8:1:2:aaaa::3]:1", 401},
        {0, kRightToken.c_str(), "[2001:db8:1:2:ffff::]:1", 429, 300},
        {0, kRightToken.c_str(), "[2001:db8:1:3::1]:1", 200}}},
      {"behind a trusted proxy each forwarded client counts alone",
       {{0, kWrongToken, proxy, 401, 0, "203.0.113.1"},
        {0, kWrongToken, proxy, 401, 0, "203.0.113.1"},
        {0, kWrongToken, proxy, 401, 0, "203.0.113.1"},
        {0, kRightToken.c_str(), proxy, 200, 0, "203.0.113.2"},
        {0, kRightToken.c_str(), proxy, 429, 300, "203.0.113.1"},
        {0, kRightToken.c_str(), "198.51.100.9:1", 200, 0, "203.0.113.1"}}},
      {"an admin address is not refused for a banned name, nor counted against it",
       {{0, kWrong, a, 401},
        {0, kWrong, b, 401},
        {0, kWrong, c, 401},
        {0, kRight.c_str(), d, 429, 300},
        {0, kRight.c_str(), "192.0.2.50:1", 200},
        {0, R"({"username":"carol","password":"x"})", "192.0.2.50:1", 401},
        {0, R"({"username":"carol","password":"x"})", "192.0.2.50:1", 401},
        {0, R"({"username":"carol","password":"x"})", a, 401},
        {0, R"({"username":"carol","password":"x"})", b, 401}}},
      {"an admin address is banned for its own failures",
       {{0, kWrong, "192.0.2.50:1", 401},
        {0, kWrong, "192.0.2.50:1", 401},
        {0, kWrong, "192.0.2.50:1", 401},
        {0, kRight.c_str(), "192.0.2.50:1", 429, 300},
        {0, kRight.c_str(), a, 200}}},
  };
  // Inside the loop c is the case and hides the address of the same name above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Bench for each case gives it an unbanned start and its own clock, so cases can be
    // added or moved freely.
    Bench bench;
    int index = 0;
    for (const Try& t : c.tries) {
      const http::Response r = bench.login(t);
      // A mismatch does not stop the run, so one wrong answer can bring more after it; the lowest
      // try number is the place to begin.
      EXPECT_EQ(r.status(), t.status) << "try " << index << ": " << r.body();
      if (t.status == 429) {
        EXPECT_EQ(retryAfter(r), std::to_string(t.retry_after)) << "try " << index;
        // The text is the same whether the address or the user name is banned, so the answer does
        // not tell a client which it was. Changing the wording here means changing it for every
        // refusal.
        EXPECT_EQ(r.body(), R"({"error":"too many failed sign-ins; try again in )" +
                                std::to_string(t.retry_after) + R"( s","ok":false})" + "\n");
      } else {
        EXPECT_EQ(retryAfter(r), "none") << "try " << index;
      }
      ++index;
    }
    // Runs after all tries, so it covers the lines for failures, bans, refusals and successes
    // alike.
    for (const std::string& line : bench.regulated.log) {
      EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
    }
  }
}

// What the log shows of a ban: each failure, the ban, each refusal.
TEST(SigninRegulation, LogsWithoutSecrets) {
  Bench bench;
  // One address and one name fail together, so the third failure starts two bans at once.
  for (int i = 0; i < 3; ++i) bench.login({0, kWrong, "198.51.100.1:1", 401});
  // Address and name are both banned by now; the log gives the address as the reason. The token
  // try that follows is refused for the address alone, as it has no name.
  bench.login({0, kRight.c_str(), "198.51.100.1:1", 429});
  bench.login({0, kRightToken.c_str(), "198.51.100.1:1", 429});
  // The whole log is compared, so an extra line, a missing one or another order fails. The address
  // ban is written before the user name's, and clients appear without their port.
  const std::vector<std::string> want = {
      R"(password sign-in failed from 198.51.100.1 as "admin")",
      R"(password sign-in failed from 198.51.100.1 as "admin")",
      R"(password sign-in failed from 198.51.100.1 as "admin")",
      "sign-in ban: address 198.51.100.1 for 300 s after 3 failures within 300 s",
      R"(sign-in ban: user name "admin" for 300 s after 3 failures within 300 s)",
      R"(password sign-in refused from 198.51.100.1 as "admin": address banned for another 300 s)",
      "token sign-in refused from 198.51.100.1: address banned for another 300 s",
  };
  EXPECT_EQ(bench.regulated.log, want);
}

// Lines kept as the shared trail would keep them.
struct KeptLines : audit::AuditReplica {
  std::vector<std::string> lines;
  void append(std::string line, Time) override { lines.push_back(std::move(line)); }
  // Hands back all lines whatever number is asked for.
  boost::asio::awaitable<Result<std::vector<std::string>>> newest(size_t) override {
    co_return lines;
  }
};

// What the audit trail shows of a ban: each failure, the first refusal of
// each kind, then the sum of the others with their count; the public
// endpoint's refusals are only logged.
TEST(SigninRegulation, RefusalsReachTheAuditTrailSummedUp) {
  Bench bench;
  audit::AuditLog audit("-");
  KeptLines kept;
  audit.setReplica(&kept);
  // From here the console writes its failed sign-ins to this trail; refusals take the separate way
  // through the sink set next.
  bench.console.audit = &audit;
  // The sink holds audit by reference, so audit must be alive whenever the regulator reports a
  // refusal.
  bench.regulated.regulator.setRefusalSink(
      [&audit](const throttle::SigninRegulator::Refused& r) { recordRefusal(&audit, r); });
  for (int i = 0; i < 3; ++i) bench.login({0, kWrong, "198.51.100.1:1", 401});
  // The first of these 500 is written at once and the other 499 are summed.
  for (int i = 0; i < 500; ++i) bench.login({0, kRight.c_str(), "198.51.100.1:1", 429});
  // These are wrong tokens, yet they are refused and not failed, because the address is already
  // banned. They are summed apart from the passwords: one line at once, then 19.
  for (int i = 0; i < 20; ++i) bench.login({0, kWrongToken, "198.51.100.1:1", 429});
  // Handed straight to recordRefusal, as the public endpoint is not part of this Bench. No line in
  // want stands for it, although its count is 7.
  recordRefusal(&audit, {.method = throttle::SigninRegulator::Method::kSelfService,
                         .client_ip = "198.51.100.1",
                         .count = 7,
                         .first = false});
  // The sums are asked for once the 300 s have passed; no further sign-in is needed to bring them
  // out.
  bench.regulated.time.advance(std::chrono::seconds(300));
  bench.regulated.regulator.flushRefusals();
  std::vector<std::string> got;
  for (const boost::json::value& entry : audit::entriesOf(kept.lines)) {
    const boost::json::object& o = entry.as_object();
    std::string line = std::string(o.at("action").as_string()) + " " +
                       std::string(o.at("source").as_string()) + " " +
                       std::string(o.at("result").as_string());
    // Only the summed lines carry a count, so adding it just when present also checks that the
    // failures and first refusals have none.
    if (const boost::json::value* count = o.if_contains("count")) {
      line += " count " + std::to_string(count->to_number<uint64_t>());
    }
    got.push_back(line);
  }
  const std::vector<std::string> want = {
      "signin.failed 198.51.100.1 password",
      "signin.failed 198.51.100.1 password",
      "signin.failed 198.51.100.1 password",
      "signin.refused 198.51.100.1 password",
      "signin.refused 198.51.100.1 token",
      "signin.refused 198.51.100.1 password count 499",
      "signin.refused 198.51.100.1 token count 19",
  };
  EXPECT_EQ(got, want);
}

// The console's view of the bans: listed in order, lifted one at a time
// with its audit line, the right password let in at once after a lift.
TEST(SigninRegulation, BansAreListedAndLifted) {
  Bench bench;
  audit::AuditLog audit("-");
  KeptLines kept;
  audit.setReplica(&kept);
  bench.console.audit = &audit;
  const std::optional<std::string> admin = bench.sessions.createAdmin();
  // With no session the calls below would go out without a cookie and fail for the wrong reason,
  // so the test stops here.
  ASSERT_TRUE(admin);
  // One failure from each of three addresses bans the name "admin" but none of the addresses.
  for (const char* peer : {"198.51.100.1:1", "198.51.100.2:1", "198.51.100.3:1"}) {
    bench.login({0, kWrong, peer, 401});
  }
  // Three token failures from one client ban its address, here the whole /64, and no name. The two
  // bans are thus independent of each other.
  for (int i = 0; i < 3; ++i) bench.login({0, kWrongToken, "[2001:db8:1:2::1]:1", 401});
  bench.login({0, kRight.c_str(), "198.51.100.4:1", 429});

  const http::Response listed = bench.call("GET", "/api/bans", "", admin);
  ASSERT_EQ(listed.status(), 200);
  const boost::json::value parsed = boost::json::parse(listed.body());
  const boost::json::array& bans = parsed.at("bans").as_array();
  std::vector<std::string> got;
  for (const boost::json::value& ban : bans) {
    const std::string until(ban.at("until").as_string());
    // Only the form is checked here: "2027-01-15T08:00:06Z" has 20 characters, and a fraction or a
    // numeric offset would make it longer. JSONOrderAndRounding checks the values.
    EXPECT_TRUE(parseRFC3339(until).has_value()) << until;
    EXPECT_EQ(until.size(), 20u) << until;  // whole seconds, UTC
    got.push_back(std::string(ban.at("kind").as_string()) + " " +
                  std::string(ban.at("key").as_string()));
  }
  // The name was banned first, but both bans end together, and then the kind decides the order.
  EXPECT_EQ(got, (std::vector<std::string>{"address 2001:db8:1:2::/64", "user admin"}));

  // The order matters: the entries before " admin " must leave the ban in place, that one lifts it
  // with the spaces trimmed, and the repeat after it finds nothing to lift.
  const struct {
    const char* body;
    const char* reply;
  } lifts[] = {
      {"{", R"({"error":"Invalid JSON","ok":false})"},
      {R"({"kind":"user","key":7})", R"({"error":"Invalid JSON","ok":false})"},
      {R"({"kind":"net","key":"admin"})",
       R"({"error":"kind must be \"address\" or \"user\"","ok":false})"},
      {R"({"kind":"user","key":" "})", R"({"error":"key required","ok":false})"},
      {R"({"kind":"address","key":"198.51.100.1"})", R"({"error":"No such ban","ok":false})"},
      {R"({"kind":"user","key":" admin "})", R"({"ok":true})"},
      {R"({"kind":"user","key":"admin"})", R"({"error":"No such ban","ok":false})"},
  };
  for (const auto& lift : lifts) {
    SCOPED_TRACE(lift.body);
    const http::Response r = bench.call("POST", "/api/bans/lift", lift.body, admin);
    // Refused lifts answer 200 too; the outcome is in the "ok" field of the body.
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), std::string(lift.reply) + "\n");
  }
  bench.login({0, kRight.c_str(), "198.51.100.4:1", 200});
  // The address ban is not lifted, so the list need not be empty; "user" would appear only as the
  // kind of a remaining ban.
  EXPECT_EQ(bench.call("GET", "/api/bans", "", admin).body().find("user"), std::string::npos);

  // Copies of the entries, filtered by action because the trail also holds the failed sign-ins.
  std::vector<boost::json::object> unbans;
  for (const boost::json::value& e : audit::entriesOf(kept.lines)) {
    if (e.at("action") == "signin.unban") unbans.push_back(e.as_object());
  }
  // Seven lifts were asked for and one succeeded, so one entry shows that failed lifts leave no
  // line.
  ASSERT_EQ(unbans.size(), 1u);
  boost::json::object& entry = unbans[0];
  EXPECT_TRUE(entry.contains("time"));
  // The time differs from run to run, so only its presence is checked before the rest is compared
  // whole.
  entry.erase("time");
  const boost::json::value before = entry.at("before");
  EXPECT_TRUE(parseRFC3339(before.at("until").as_string()).has_value());
  // The ban's end is taken from the entry itself, as it is not fixed. Comparing parsed values
  // makes the order of keys irrelevant, while an added or missing field still fails.
  EXPECT_EQ(boost::json::value(entry),
            boost::json::parse(R"({"actor":"admin","source":"198.51.100.77",
      "action":"signin.unban","before":{"kind":"user","key":"admin","until":)" +
                               boost::json::serialize(before.at("until")) + R"(},"after":null})"));
}

// A session limited to one rule gets 403 and no session gets 401. The 405 cases use the
// administrator's session, so that the method alone is at fault.
TEST(SigninRegulation, OnlyAdministratorsSeeAndLiftBans) {
  Bench bench;
  const std::optional<std::string> scoped = bench.sessions.createScoped("web", kToken);
  const std::optional<std::string> admin = bench.sessions.createAdmin();
  const std::string forbidden =
      R"({"error":"Administrator session required to manage sign-in bans","ok":false})"
      "\n";
  const struct {
    const char* method;
    const char* path;
    // Null stands for a request without a session.
    const std::optional<std::string>* cookie;
    int status;
  } cases[] = {
      {"GET", "/api/bans", &scoped, 403},     {"POST", "/api/bans/lift", &scoped, 403},
      {"GET", "/api/bans", nullptr, 401},     {"POST", "/api/bans/lift", nullptr, 401},
      {"POST", "/api/bans", &admin, 405},     {"DELETE", "/api/bans", &admin, 405},
      {"GET", "/api/bans/lift", &admin, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Every request carries a well-formed lift, so no answer can be put down to a bad body.
    const http::Response r = bench.call(c.method, c.path, R"({"kind":"user","key":"admin"})",
                                        c.cookie ? *c.cookie : std::nullopt);
    EXPECT_EQ(r.status(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body(), forbidden);
    }
  }
}

// Display: the end in whole seconds rounded up, and the order it makes.
TEST(Bans, JSONOrderAndRounding) {
  using throttle::SigninRegulator;
  using Kind = SigninRegulator::BanKind;
  using std::chrono::milliseconds;
  // Half a second past the whole, to show the rounding of the sum: adding 0 ms gives .5 and rounds
  // up to 1, 500 ms gives exactly 1 and stays, 501 ms gives 1.001 and becomes 2.
  const Time now{1'800'000'000, 500'000'000};
  EXPECT_EQ(banEnd(now, milliseconds(0)), (Time{1'800'000'001, 0}));
  EXPECT_EQ(banEnd(now, milliseconds(500)), (Time{1'800'000'001, 0}));
  EXPECT_EQ(banEnd(now, milliseconds(501)), (Time{1'800'000'002, 0}));
  EXPECT_EQ(banEnd(Time{1'800'000'000, 0}, milliseconds(300'000)), (Time{1'800'000'300, 0}));
  // No bans still gives the array. In the next call 5.2, 5.3 and 5.4 s end at 5.7, 5.8 and 5.9,
  // all shown as :06, so kind and key order them; 9 s ends at 9.5, shown as :10, and comes last
  // although its key sorts first.
  EXPECT_EQ(bansJSON({}, now), R"({"bans":[]})");
  // Within one shown second, by kind then key, whatever the exact times.
  EXPECT_EQ(bansJSON({{Kind::kUser, "zed", milliseconds(5'200)},
                      {Kind::kUser, "amy", milliseconds(5'400)},
                      {Kind::kAddress, "203.0.113.9", milliseconds(5'300)},
                      {Kind::kAddress, "198.51.100.1", milliseconds(9'000)}},
                     now),
            R"({"bans":[{"kind":"address","key":"203.0.113.9","until":"2027-01-15T08:00:06Z"},)"
            R"({"kind":"user","key":"amy","until":"2027-01-15T08:00:06Z"},)"
            R"({"kind":"user","key":"zed","until":"2027-01-15T08:00:06Z"},)"
            R"({"kind":"address","key":"198.51.100.1","until":"2027-01-15T08:00:10Z"}]})");
}

}  // namespace
}  // namespace quaylock::admin
