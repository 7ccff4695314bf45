// The regulator driven by a clock the test moves: the window, bans and their
// doubling and cap, clearing on success, what counts as one address, user
// names, the bound on tracked keys and the log lines.
#include "throttle/signin_regulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "throttle/test_support.h"

namespace quaylock::throttle {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::FakeTime;

// kFail and kSucceed report how an attempt ended, kCheck asks how long the next one would be
// refused, and kWait only moves the fake clock, so no real time passes.
enum Op { kWait, kFail, kSucceed, kCheck };

// ip is null only in a wait step, which never reaches attemptOf.
struct Step {
  Op op;
  const char* ip = nullptr;
  const char* user = nullptr;  // null: a token attempt
  int n = 1;                   // kWait: milliseconds; kFail: how many; kCheck: seconds refused
};
Step wait(int ms) { return {kWait, nullptr, nullptr, ms}; }
Step fails(int n, const char* ip, const char* user = nullptr) { return {kFail, ip, user, n}; }
Step succeeds(const char* ip) { return {kSucceed, ip}; }
// Zero seconds means the attempt would be let through.
Step refused(const char* ip, int seconds, const char* user = nullptr) {
  return {kCheck, ip, user, seconds};
}

// The user is set only when the step names one, since an absent user makes the attempt count by
// address alone. The text stays "password sign-in" for token steps too; the sequences look only at
// the seconds refused.
Attempt attemptOf(const Step& s) {
  Attempt a{"password sign-in", s.ip, std::nullopt};
  if (s.user != nullptr) a.user = s.user;
  return a;
}

// Two neighbouring addresses, so a case can show that IPv4 failures are not pooled by network.
constexpr const char* kA = "203.0.113.7";
constexpr const char* kB = "203.0.113.8";

// The default limits at work: five failures within 300 s ban for 300 s. Repeat bans last 600, 1200
// and 2400 s, and the next would be 4800 s but is capped at 3600 s.
TEST(SigninRegulator, Sequences) {
  // The window's edge is exact. With one failure at 0 ms, four more at 299,999 ms make five and
  // ban; at 300,000 ms the first has dropped out, so those four ban nothing until another follows.
  // The memory of earlier bans has the same kind of edge: 3,599,999 ms after a ban ends the next
  // one still doubles, and 3,600,000 ms after, it is back to 300 s.
  const struct {
    const char* name;
    // Steps run in order on one regulator, so a check sees what all earlier steps left behind. In
    // the rounding case 299.5 s left reads as 300 after the first wait, and 0.9 s left reads as 1
    // after the second.
    std::vector<Step> steps;
  } cases[] = {
      {"four failures ban nothing", {fails(4, kA), refused(kA, 0)}},
      {"five within the window ban for the ban's length",
       {fails(1, kA), wait(299'999), fails(4, kA), refused(kA, 300)}},
      {"time left is rounded up",
       {fails(5, kA), wait(500), refused(kA, 300), wait(298'600), refused(kA, 1)}},
      {"the ban ends after its length",
       {fails(5, kA), wait(299'999), refused(kA, 1), wait(1), refused(kA, 0)}},
      {"a failure a window old no longer counts",
       {fails(1, kA), wait(300'000), fails(4, kA), refused(kA, 0), wait(1), fails(1, kA),
        refused(kA, 300)}},
      {"the failures before a ban do not count after it",
       {fails(5, kA), wait(300'000), fails(4, kA), refused(kA, 0)}},
      {"repeat bans double up to an hour",
       {fails(5, kA), refused(kA, 300), wait(300'000), fails(5, kA), refused(kA, 600),
        wait(600'000), fails(5, kA), refused(kA, 1200), wait(1'200'000), fails(5, kA),
        refused(kA, 2400), wait(2'400'000), fails(5, kA), refused(kA, 3600), wait(3'600'000),
        fails(5, kA), refused(kA, 3600)}},
      {"an hour after a ban ends the doubling starts again",
       {fails(5, kA), wait(300'000), fails(5, kA), refused(kA, 600), wait(600'000 + 3'599'999),
        fails(5, kA), refused(kA, 1200), wait(1'200'000 + 3'600'000), fails(5, kA),
        refused(kA, 300)}},
      {"success clears the address's count and its bans in a row",
       {fails(4, kA), succeeds(kA), fails(4, kA), refused(kA, 0), fails(1, kA), wait(300'000),
        fails(5, kA), refused(kA, 600), succeeds(kA), fails(5, kA), refused(kA, 300)}},
      {"IPv4 addresses count alone", {fails(4, kA), fails(1, kB), refused(kA, 0), refused(kB, 0)}},
      {"an IPv4-mapped address is its IPv4 address",
       {fails(4, kA), fails(1, "::ffff:203.0.113.7"), refused(kA, 300)}},
      {"IPv6 addresses count by their /64",
       {fails(1, "2001:db8:1:2::1"), fails(1, "2001:db8:1:2:ffff:ffff:ffff:ffff"),
        fails(1, "2001:db8:1:2:abcd::"), fails(1, "2001:DB8:1:2::9"),
        fails(1, "2001:db8:1:2:0:0:0:77"), refused("2001:db8:1:2:1:2:3:4", 300),
        refused("2001:db8:1:3::1", 0), refused("2001:db8:1:2::", 300)}},
      {"a user name counts over every address",
       {fails(1, "192.0.2.1", "admin"), fails(1, "192.0.2.2", "admin"),
        fails(1, "192.0.2.3", "admin"), fails(1, "2001:db8::1", "admin"),
        fails(1, "192.0.2.4", "admin"), refused("192.0.2.9", 300, "admin"), refused("192.0.2.9", 0),
        refused("192.0.2.9", 0, "Admin"), refused("192.0.2.1", 0, "root")}},
      {"success clears the address but not the name",
       {fails(4, kA, "admin"), succeeds(kA), fails(1, kB, "admin"), refused(kA, 0),
        refused(kA, 300, "admin")}},
      {"the longer of the address's and the name's bans counts",
       {fails(5, kA, "admin"), wait(300'000), fails(5, kB, "admin"), refused(kB, 600, "admin"),
        refused(kB, 300)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and regulator for each case keep bans from leaking into the next one. The clock
    // comes first, so it is destroyed after the regulator that was given it.
    FakeTime time;
    SigninRegulator regulator(Limits{}, time.clock(), [](std::string_view) {});
    // Counts waits as well, so a failure message gives the step's position in the case's list,
    // from zero.
    int index = 0;
    for (const Step& s : c.steps) {
      switch (s.op) {
        case kWait:
          time.advance(milliseconds(s.n));
          break;
        case kFail:
          // The clock stands still in this loop, so all n failures share one instant.
          for (int i = 0; i < s.n; ++i) regulator.failed(attemptOf(s));
          break;
        case kSucceed:
          regulator.succeeded(attemptOf(s));
          break;
        case kCheck:
          EXPECT_EQ(regulator.refusal(attemptOf(s)), seconds(s.n))
              << "step " << index << ": " << s.ip << " " << (s.user ? s.user : "(token)");
          break;
      }
      ++index;
    }
  }
}

TEST(SigninRegulator, LimitsAreSettable) {
  FakeTime time;
  // Three failures within 10 s ban for 2 s. The one at 0 s is exactly 10 s old when the next two
  // arrive and no longer counts, which leaves two and no ban; the third at 10 s starts it.
  SigninRegulator regulator({.max_failures = 3, .window = seconds(10), .ban = seconds(2)},
                            time.clock(), [](std::string_view) {});
  const Attempt a{"token sign-in", kA, std::nullopt};
  regulator.failed(a);
  time.advance(seconds(10));  // out of the window
  regulator.failed(a);
  regulator.failed(a);
  EXPECT_EQ(regulator.refusal(a), seconds(0));
  regulator.failed(a);
  EXPECT_EQ(regulator.refusal(a), seconds(2));
  time.advance(seconds(2));
  EXPECT_EQ(regulator.refusal(a), seconds(0));
  for (int i = 0; i < 3; ++i) regulator.failed(a);
  // The second ban in a row doubles the configured 2 s, so doubling starts from the set length and
  // not from the default.
  EXPECT_EQ(regulator.refusal(a), seconds(4));
}

TEST(SigninRegulator, LogsFailuresRefusalsAndBansOneLineEach) {
  FakeTime time;
  std::vector<std::string> lines;
  // Only the failure limit is given; the window and the ban length keep their defaults, hence the
  // 300 s in the lines below.
  SigninRegulator regulator({.max_failures = 2}, time.clock(),
                            [&](std::string_view line) { lines.emplace_back(line); });
  // The quote and the newline in the name must come out escaped, or one failure could spread over
  // two log lines.
  const Attempt password{"password sign-in", "2001:db8::7", "ad\"min\n"};
  const Attempt token{"token sign-in", "2001:db8::7", std::nullopt};
  regulator.failed(password);
  // The second failure reaches the limit for the address and the name together, so it logs its own
  // line and then two bans, the address first.
  regulator.failed(password);
  // A token attempt carries no name, so only the address ban can refuse it. The next check turns
  // this round: a fresh address is refused for the banned name.
  EXPECT_EQ(regulator.refusal(token), seconds(300));
  EXPECT_EQ(regulator.refusal({"password sign-in", "192.0.2.1", "ad\"min\n"}), seconds(300));
  // Neither this address nor this name is banned, and letting an attempt through adds no line.
  EXPECT_EQ(regulator.refusal({"password sign-in", "192.0.2.1", "other"}), seconds(0));
  // In these raw strings the backslashes are real characters of the log. A failure names the full
  // address, while the ban names the /64 that is counted.
  const std::vector<std::string> want = {
      R"(password sign-in failed from 2001:db8::7 as "ad\"min\n")",
      R"(password sign-in failed from 2001:db8::7 as "ad\"min\n")",
      R"(sign-in ban: address 2001:db8::/64 for 300 s after 2 failures within 300 s)",
      R"(sign-in ban: user name "ad\"min\n" for 300 s after 2 failures within 300 s)",
      R"(token sign-in refused from 2001:db8::7: address banned for another 300 s)",
      R"(password sign-in refused from 192.0.2.1 as "ad\"min\n": user name banned for another 300 s)",
  };
  EXPECT_EQ(lines, want);

  // A huge name is logged and counted by its start only.
  lines.clear();
  const std::string huge(1 << 20, 'n');
  regulator.failed({"password sign-in", "192.0.2.2", huge});
  // The names differ only in the last character, past the part that is kept, so they count as one
  // name. The two addresses have one failure each, which leaves the name's ban as the only third
  // line.
  regulator.failed({"password sign-in", "192.0.2.3", huge + "x"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_LT(lines[0].size(), 400u);
  EXPECT_TRUE(lines[2].starts_with("sign-in ban: user name \"nnn")) << lines[2];
  EXPECT_LT(lines[2].size(), 400u);
}

// A regulator keeping what it logs and what it tells of refusals.
struct Recorded {
  Recorded() {
    regulator.setRefusalSink([this](const SigninRegulator::Refused& r) { note(r); });
  }
  void note(const SigninRegulator::Refused& r) {
    static constexpr const char* kMethods[] = {"password", "token", "self-service"};
    told.push_back(std::string(kMethods[static_cast<size_t>(r.method)]) + " " + r.client_ip +
                   (r.first ? " first" : " x" + std::to_string(r.count)));
  }
  // The lines logged since the last call.
  std::vector<std::string> lines() {
    std::vector<std::string> out(log.begin() + static_cast<ptrdiff_t>(seen), log.end());
    seen = log.size();
    return out;
  }
  FakeTime time;
  std::vector<std::string> log;
  size_t seen = 0;
  std::vector<std::string> told;
  SigninRegulator regulator{
      {.max_failures = 3}, time.clock(), [this](std::string_view line) { log.emplace_back(line); }};
};

// While banned, the first refusal of each kind is told at once; the others
// are counted and told as one sum: at the first refusal a period after the
// last line, and once the ban has ended.
TEST(SigninRegulator, RefusalsWhileBannedAreSummedUp) {
  Recorded r;
  const Attempt password{"password sign-in", kA, "admin"};
  const Attempt token{"token sign-in", kA, std::nullopt};
  for (int i = 0; i < 3; ++i) r.regulator.failed(password);
  EXPECT_EQ(r.lines().size(), 5u);  // three failures, the address's and the name's bans

  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(r.regulator.refusal(password), seconds(300 - i / 100));
    r.time.advance(milliseconds(10));
  }
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           R"(password sign-in refused from 203.0.113.7 as "admin": address )"
                           "banned for another 300 s"});
  r.time.advance(seconds(50));  // a minute after the first
  r.regulator.flushRefusals();
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           R"(password sign-in refused 999 more times, the last from 203.0.113.7 )"
                           R"(as "admin": address 203.0.113.7 banned for another 240 s)"});
  r.regulator.refusal(password);
  r.regulator.refusal({"password sign-in", kA, "root"});
  r.regulator.refusal(token);
  r.regulator.refusal(token);
  r.time.advance(seconds(59));
  r.regulator.flushRefusals();  // the period has not passed, the ban not ended
  EXPECT_EQ(r.lines(), std::vector<std::string>{"token sign-in refused from 203.0.113.7: address "
                                                "banned for another 240 s"});
  r.time.advance(seconds(1));
  r.regulator.refusal(password);  // a minute since the last line: told with the others
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           R"(password sign-in refused 3 more times, the last from 203.0.113.7 )"
                           R"(as "admin": address 203.0.113.7 banned for another 180 s)"});
  r.time.advance(seconds(180));  // the ban's end
  r.regulator.flushRefusals();
  r.regulator.flushRefusals();
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           "token sign-in refused 1 more time, the last from 203.0.113.7: the ban "
                           "of address 203.0.113.7 has ended"});
  EXPECT_EQ(r.told,
            (std::vector<std::string>{"password 203.0.113.7 first", "password 203.0.113.7 x999",
                                      "token 203.0.113.7 first", "password 203.0.113.7 x3",
                                      "token 203.0.113.7 x1"}));
  // Every attempt is counted for the metrics all the same.
  EXPECT_EQ(
      r.regulator.attempts(SigninRegulator::Method::kPassword, SigninRegulator::Outcome::kRefused),
      1003u);

  // The next ban's first refusal is told at once again.
  for (int i = 0; i < 3; ++i) r.regulator.failed(token);
  r.lines();
  r.regulator.refusal(token);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"token sign-in refused from 203.0.113.7: address "
                                                "banned for another 600 s"});
}

// Sums not yet told when the client comes back after its ban, when the key
// is forgotten or when the service stops are told before anything else.
TEST(SigninRegulator, UntoldRefusalsAreToldBeforeWhatFollows) {
  const Attempt password{"password sign-in", kA, "admin"};
  const std::string sum_ended =
      R"(password sign-in refused 2 more times, the last from 203.0.113.7 as "admin": the ban of )"
      "address 203.0.113.7 has ended";
  const std::string sum_banned =
      R"(password sign-in refused 2 more times, the last from 203.0.113.7 as "admin": address )"
      "203.0.113.7 banned for another 1 s";
  const struct {
    const char* name;
    std::function<void(Recorded&)> after_ban;
    std::vector<std::string> want;
  } cases[] = {
      {"a refusal check after the ban",
       [&](Recorded& r) { EXPECT_EQ(r.regulator.refusal(password), seconds(0)); },
       {sum_ended}},
      {"a failure after the ban",
       [&](Recorded& r) { r.regulator.failed(password); },
       {sum_ended, R"(password sign-in failed from 203.0.113.7 as "admin")"}},
      {"a failure shared by another instance after the ban",
       [&](Recorded& r) { r.regulator.sharedFailure("addr 203.0.113.7"); },
       {sum_ended}},
      {"a success shared by another instance during the ban",
       [&](Recorded& r) {
         r.time.advance(seconds(-1));
         r.regulator.sharedSuccess("addr 203.0.113.7");
       },
       {sum_banned}},
      {"the service stopping during the ban",
       [&](Recorded& r) {
         r.time.advance(seconds(-1));
         r.regulator.flushRefusals(/*all=*/true);
       },
       {sum_banned}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    for (int i = 0; i < 3; ++i) r.regulator.failed({"password sign-in", kA, "x"});
    for (int i = 0; i < 3; ++i) r.regulator.refusal(password);
    r.lines();
    r.time.advance(seconds(300));
    c.after_ban(r);
    EXPECT_EQ(r.lines(), c.want);
    r.regulator.flushRefusals();
    EXPECT_EQ(r.lines(), std::vector<std::string>{});
  }
}

// A banned user name tried from many addresses: one sum, naming the last.
TEST(SigninRegulator, ABannedNameIsSummedOverItsAddresses) {
  Recorded r;
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    r.regulator.failed({"password sign-in", ip, "admin"});
  }
  r.lines();
  for (int i = 0; i < 200; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i);
    EXPECT_EQ(r.regulator.refusal({"password sign-in", ip, "admin"}), seconds(300));
  }
  r.time.advance(seconds(300));
  r.regulator.flushRefusals();
  EXPECT_EQ(r.lines(),
            (std::vector<std::string>{
                R"(password sign-in refused from 198.51.100.0 as "admin": user name banned for )"
                "another 300 s",
                R"(password sign-in refused 199 more times, the last from 198.51.100.199 as )"
                R"("admin": the ban of user name "admin" has ended)"}));
}

// One address cannot write more lines by trying another user name, or
// another address of its /64, each time: the address's ban refuses them.
TEST(SigninRegulator, RotatingNamesAndAddressesOfOneClientStaysBounded) {
  const struct {
    const char* name;
    std::function<std::string(int)> ip;
  } cases[] = {
      {"one IPv4 address", [](int) { return std::string(kA); }},
      {"addresses of one IPv6 /64",
       [](int i) { return "2001:db8:1:2:" + std::to_string(i % 10'000) + "::1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    int failed = 0;
    for (int i = 0; i < 10'000; ++i) {
      const std::string ip = c.ip(i);
      const std::string user = "user" + std::to_string(i);
      const Attempt attempt{"password sign-in", ip, user};
      if (r.regulator.refusal(attempt) > seconds(0)) continue;
      r.regulator.failed(attempt);
      ++failed;
    }
    EXPECT_EQ(failed, 3);
    r.time.advance(seconds(300));
    r.regulator.flushRefusals();
    // Three failures, the ban, the first refusal and the sum of the others.
    const std::vector<std::string> lines = r.lines();
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[5].starts_with("password sign-in refused 9996 more times, the last from "))
        << lines[5];
  }
}

// Memory stays bounded: beyond 100,000 keys the one that failed longest ago
// goes, ban and all; a key that failed again lately stays.
TEST(SigninRegulator, TracksAtMostAHundredThousandKeys) {
  // This clock never moves, so nothing expires and only the order of the failures decides which
  // key goes.
  FakeTime time;
  SigninRegulator regulator(Limits{}, time.clock(), [](std::string_view) {});
  const Attempt old_ban{"token sign-in", "198.51.100.1", std::nullopt};
  const Attempt refreshed{"token sign-in", "198.51.100.2", std::nullopt};
  for (int i = 0; i < 5; ++i) regulator.failed(old_ban);
  for (int i = 0; i < 4; ++i) regulator.failed(refreshed);
  constexpr int kOthers = 100'000;
  for (int i = 0; i < kOthers; ++i) {
    // Spreads i over three octets so that no address repeats: 99,999 becomes 10.1.134.159.
    const std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                           "." + std::to_string(i & 255);
    regulator.failed({"token sign-in", ip, std::nullopt});
    // Only 50,003 keys exist at this point, so the four earlier failures are still held.
    if (i == kOthers / 2) regulator.failed(refreshed);  // its fifth: banned, and recent
  }
  EXPECT_EQ(regulator.size(), 100'000u);
  // Zero although the clock has not moved: dropping the key dropped its running ban.
  EXPECT_EQ(regulator.refusal(old_ban), seconds(0));
  EXPECT_EQ(regulator.refusal(refreshed), seconds(300));
}

// Several io threads count at once; every failure is counted exactly once.
TEST(SigninRegulator, CountsFromManyThreads) {
  FakeTime time;
  // Four threads fail 100 times on each of ten addresses, which gives 400 per address.
  SigninRegulator regulator({.max_failures = 400}, time.clock(), [](std::string_view) {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&regulator] {
      for (int i = 0; i < 1000; ++i) {
        const std::string ip = "192.0.2." + std::to_string(i % 10);
        regulator.failed({"token sign-in", ip, std::nullopt});
        // The answer is not used; the call makes refusals run alongside the counting.
        regulator.refusal({"token sign-in", ip, std::nullopt});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(regulator.size(), 10u);
  // 400 failures each: exactly the limit, so every address is banned once.
  for (int i = 0; i < 10; ++i) {
    const std::string ip = "192.0.2." + std::to_string(i);
    // A single lost failure would leave an address at 399 and its refusal at zero.
    EXPECT_EQ(regulator.refusal({"token sign-in", ip, std::nullopt}), seconds(300)) << ip;
  }
}

// Two instances whose failures reach each other at once, as a watch would
// bring them: each tells the other, never itself.
struct Wire : FailureShare {
  // Not owned, and must be set before the first failure or success is passed on.
  SigninRegulator* to = nullptr;
  std::vector<std::string> told;
  // Hands the key over within the caller's own call, so the other regulator has counted the
  // failure by the time failed() returns.
  void failed(const std::string& key) override {
    told.push_back("failed " + key);
    to->sharedFailure(key);
  }
  void succeeded(const std::string& key) override {
    told.push_back("succeeded " + key);
    to->sharedSuccess(key);
  }
};

// The wires and the regulators point into this object, so a Pair must stay where it was built; a
// copy would still point at the old one.
struct Pair {
  testing::TestRegulator a;
  testing::TestRegulator b;
  Wire a_to_b;
  Wire b_to_a;
  Pair() {
    a_to_b.to = &b.regulator;
    b_to_a.to = &a.regulator;
    a.regulator.setShare(&a_to_b);
    b.regulator.setShare(&b_to_a);
  }
};

TEST(SigninRegulator, SharedFailuresBanOnEveryInstance) {
  const Attempt by_address{"token sign-in", kA, std::nullopt};
  const Attempt as_bob{"password sign-in", kB, "bob"};
  const Attempt as_bob_elsewhere{"password sign-in", "198.51.100.1", "bob"};
  {
    Pair p;  // two failures here and one there reach the limit of three on both
    p.a.regulator.failed(by_address);
    p.b.regulator.failed(by_address);
    EXPECT_EQ(p.a.regulator.refusal(by_address), seconds(0));
    p.a.regulator.failed(by_address);
    EXPECT_EQ(p.a.regulator.refusal(by_address), seconds(300));
    EXPECT_EQ(p.b.regulator.refusal(by_address), seconds(300));
    EXPECT_EQ(p.a_to_b.told, std::vector<std::string>(2, "failed addr 203.0.113.7"));
    // Only what was tried here counts in this instance's attempts.
    EXPECT_EQ(
        p.b.regulator.attempts(SigninRegulator::Method::kToken, SigninRegulator::Outcome::kFailed),
        1u);
    EXPECT_TRUE(std::ranges::any_of(p.b.log, [](const std::string& line) {
      return line.starts_with("sign-in ban: address 203.0.113.7 for 300 s");
    }));
  }
  {
    Pair p;  // a user name counts across instances and addresses
    p.a.regulator.failed(as_bob);
    p.b.regulator.failed(as_bob_elsewhere);
    p.a.regulator.failed(as_bob_elsewhere);
    EXPECT_EQ(p.b.regulator.refusal({"password sign-in", "192.0.2.9", "bob"}), seconds(300));
    EXPECT_EQ(p.b.regulator.refusal({"password sign-in", "192.0.2.9", "alice"}), seconds(0));
  }
  {
    Pair p;  // a success on one instance clears the address on both
    p.a.regulator.failed(by_address);
    p.b.regulator.failed(by_address);
    p.b.regulator.succeeded(by_address);
    p.a.regulator.failed(by_address);
    p.a.regulator.failed(by_address);
    EXPECT_EQ(p.a.regulator.refusal(by_address), seconds(0));
    EXPECT_EQ(p.b.regulator.refusal(by_address), seconds(0));
  }
  {
    Pair p;  // a failure let through just before the ban counts nothing and is not told
    for (int i = 0; i < 4; ++i) p.a.regulator.failed(by_address);
    EXPECT_EQ(p.a_to_b.told, std::vector<std::string>(3, "failed addr 203.0.113.7"));
  }
  {
    Pair p;  // what is not a counted key is passed over
    for (const char* junk : {"", "addr", "address 203.0.113.7", "other 1"}) {
      for (int i = 0; i < 3; ++i) p.a.regulator.sharedFailure(junk);
    }
    EXPECT_EQ(p.a.regulator.size(), 0u);
  }
  {
    Pair p;  // a success clears its address only, never the name tried
    for (int i = 0; i < 3; ++i) p.a.regulator.failed(as_bob);
    p.a.regulator.succeeded({"password sign-in", kB, "alice"});
    EXPECT_EQ(p.b.regulator.refusal(as_bob), seconds(300));
    EXPECT_EQ(p.b.regulator.refusal(as_bob_elsewhere), seconds(300));
  }
}

using BanKind = SigninRegulator::BanKind;
using Ban = SigninRegulator::Ban;

// The bans listed in their order, one lifted by its key (an address of a
// banned network finds the network) and its failures forgotten, so that a
// new ban needs the whole count again and does not double.
TEST(SigninRegulator, ListsAndLiftsBans) {
  testing::TestRegulator r;
  SigninRegulator& regulator = r.regulator;
  EXPECT_EQ(regulator.bans(), std::vector<Ban>{});
  for (int i = 0; i < 3; ++i) regulator.failed({"password sign-in", kB, "bob"});
  for (int i = 0; i < 3; ++i) regulator.failed({"token sign-in", kA, std::nullopt});
  for (int i = 0; i < 2; ++i) regulator.failed({"token sign-in", "192.0.2.1", std::nullopt});
  r.time.advance(milliseconds(10'000));
  for (int i = 0; i < 3; ++i) regulator.failed({"token sign-in", "2001:db8:1:2::5", std::nullopt});
  r.time.advance(milliseconds(500));
  const auto left = [](int ms) { return std::chrono::steady_clock::duration(milliseconds(ms)); };
  EXPECT_EQ(regulator.bans(),
            (std::vector<Ban>{{BanKind::kAddress, kA, left(289'500)},
                              {BanKind::kAddress, kB, left(289'500)},
                              {BanKind::kUser, "bob", left(289'500)},
                              {BanKind::kAddress, "2001:db8:1:2::/64", left(299'500)}}));

  const struct {
    BanKind kind;
    const char* key;
    std::optional<const char*> lifted;  // the key of the ban lifted
  } cases[] = {
      {BanKind::kUser, "alice", std::nullopt},
      {BanKind::kAddress, "192.0.2.1", std::nullopt},  // failures, but no ban
      {BanKind::kAddress, "bob", std::nullopt},
      {BanKind::kUser, kA, std::nullopt},
      {BanKind::kUser, "bob", "bob"},
      {BanKind::kUser, "bob", std::nullopt},  // lifted already
      {BanKind::kAddress, "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {BanKind::kAddress, "::ffff:203.0.113.7", kA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::optional<Ban> lifted = regulator.lift(c.kind, c.key);
    ASSERT_EQ(lifted.has_value(), c.lifted.has_value());
    if (lifted) {
      EXPECT_EQ(lifted->key, *c.lifted);
    }
  }
  EXPECT_EQ(regulator.bans(), (std::vector<Ban>{{BanKind::kAddress, kB, left(289'500)}}));
  EXPECT_EQ(regulator.refusal({"password sign-in", "198.51.100.1", "bob"}), seconds(0));
  EXPECT_EQ(regulator.refusal({"token sign-in", "2001:db8:1:2::5", std::nullopt}), seconds(0));
  for (int i = 0; i < 2; ++i) regulator.failed({"password sign-in", "198.51.100.1", "bob"});
  EXPECT_EQ(regulator.refusal({"password sign-in", "198.51.100.2", "bob"}), seconds(0));
  regulator.failed({"password sign-in", "198.51.100.2", "bob"});
  EXPECT_EQ(regulator.refusal({"password sign-in", "198.51.100.3", "bob"}), seconds(300));
}

// Refusals left untold when a ban is lifted are told as of a ban ended.
TEST(SigninRegulator, ALiftTellsTheRefusalsOfTheBan) {
  Recorded r;
  for (int i = 0; i < 3; ++i) r.regulator.failed({"password sign-in", "192.0.2.1", "bob"});
  for (int i = 0; i < 3; ++i) r.regulator.refusal({"password sign-in", kA, "bob"});
  r.lines();
  ASSERT_TRUE(r.regulator.lift(BanKind::kUser, "bob"));
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           R"(password sign-in refused 2 more times, the last from 203.0.113.7 )"
                           R"(as "bob": the ban of user name "bob" has ended)"});
  r.regulator.flushRefusals(/*all=*/true);
  EXPECT_EQ(r.lines(), std::vector<std::string>{});
}

TEST(SigninRegulator, ALiftReachesEveryInstance) {
  for (const auto& [kind, key, attempt] :
       {std::tuple{BanKind::kUser, "bob", Attempt{"password sign-in", kA, "bob"}},
        std::tuple{BanKind::kAddress, kA, Attempt{"token sign-in", kA, std::nullopt}}}) {
    SCOPED_TRACE(key);
    Pair p;
    for (int i = 0; i < 3; ++i) p.a.regulator.failed(attempt);
    ASSERT_EQ(p.b.regulator.bans().size(), attempt.user ? 2u : 1u);
    ASSERT_TRUE(p.b.regulator.lift(kind, key));
    EXPECT_EQ(p.b_to_a.told.back(),
              (kind == BanKind::kUser ? "succeeded user " : "succeeded addr ") + std::string(key));
    for (SigninRegulator* regulator : {&p.a.regulator, &p.b.regulator}) {
      for (const Ban& ban : regulator->bans()) EXPECT_NE(ban.key, key);
    }
  }
}

// From an address in the admin list a ban of the name refuses nothing, and
// failures count against that address alone.
TEST(SigninRegulator, AnAdminAddressIsNeverBannedByNameAlone) {
  testing::TestRegulator r;
  SigninRegulator& regulator = r.regulator;
  const Attempt from_admin{"password sign-in", "192.0.2.50", "admin", /*admin_address=*/true};
  for (const char* ip : {kA, kB, "198.51.100.1"})
    regulator.failed({"password sign-in", ip, "admin"});
  EXPECT_EQ(regulator.refusal({"password sign-in", "198.51.100.2", "admin"}), seconds(300));
  EXPECT_EQ(regulator.refusal(from_admin), seconds(0));

  const Attempt carol_from_admin{"password sign-in", "192.0.2.50", "carol", true};
  regulator.failed(carol_from_admin);
  regulator.failed(carol_from_admin);
  regulator.failed({"password sign-in", kA, "carol"});
  EXPECT_EQ(regulator.refusal({"password sign-in", "198.51.100.3", "carol"}), seconds(0));
  // The third counts against the address itself.
  regulator.failed(carol_from_admin);
  EXPECT_EQ(regulator.refusal(from_admin), seconds(300));
  EXPECT_EQ(regulator.refusal({"token sign-in", "192.0.2.50", std::nullopt}), seconds(300));
  EXPECT_TRUE(std::ranges::any_of(r.log, [](const std::string& line) {
    return line == R"(password sign-in failed from 192.0.2.50 as "carol")";
  }));
}

TEST(AddressKey, GroupsIPv6ByItsSlash64) {
  // The key keeps the first four groups of an IPv6 address in lower case, so ::1 falls under
  // ::/64. A mapped IPv4 address is unwrapped first, and text that is no address comes back
  // unchanged as its own key.
  const struct {
    const char* ip;
    const char* key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8::1", "2001:db8::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressKey(c.ip), c.key) << c.ip;
}

}  // namespace
}  // namespace quaylock::throttle
