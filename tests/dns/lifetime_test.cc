#include "dns/lifetime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quaylock::dns {
namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;

// Moments as seconds since an arbitrary start: the record never reads a clock.
Lifetime::Moment at(int64_t s) { return Lifetime::Moment{} + seconds(1000) + seconds(s); }

constexpr Timing kTiming{.grace = seconds(600), .min_ttl = seconds(30), .max_ttl = seconds(3600)};
const Strings kHome = {"203.0.113.7", "2001:db8::7"};

TEST(Lifetime, NewNameIsDueAtOnceAndHoldsNothing) {
  Lifetime life(kTiming);
  EXPECT_LE(life.due(), at(0));
  EXPECT_TRUE(life.addresses().empty());
  EXPECT_FALSE(life.dropAt());
  EXPECT_FALSE(life.failing());
}

// The answer's TTL decides when to ask again, within min_ttl..max_ttl.
TEST(Lifetime, AnswerIsKeptForItsClampedTtl) {
  const struct {
    int64_t ttl;
    int64_t due;
  } cases[] = {{0, 30},    {1, 30},      {29, 30},      {30, 30},
               {300, 300}, {3600, 3600}, {86400, 3600}, {-5, 30}};
  for (const auto& c : cases) {
    Lifetime life(kTiming);
    life.answered(kHome, seconds(c.ttl), at(0));
    EXPECT_EQ(life.addresses(), kHome) << c.ttl;
    EXPECT_EQ(life.due(), at(c.due)) << c.ttl;
    EXPECT_EQ(life.dropAt(), at(c.due + 600)) << c.ttl;
    // Running out is not losing: the addresses stay until the grace ends.
    EXPECT_FALSE(life.expire(at(c.due + 599))) << c.ttl;
    EXPECT_EQ(life.addresses(), kHome) << c.ttl;
  }
}

TEST(Lifetime, NewAnswerReplacesTheOld) {
  Lifetime life(kTiming);
  life.answered(kHome, seconds(60), at(0));
  life.answered({"198.51.100.2"}, seconds(120), at(60));
  EXPECT_EQ(life.addresses(), Strings{"198.51.100.2"});
  EXPECT_EQ(life.due(), at(180));
  EXPECT_EQ(life.dropAt(), at(780));
}

// NXDOMAIN or no A/AAAA: nothing matches from now on, no grace; asked again
// after min_ttl. An answer without addresses counts the same.
TEST(Lifetime, NotFoundDropsAtOnce) {
  for (bool empty_answer : {false, true}) {
    Lifetime life(kTiming);
    life.answered(kHome, seconds(300), at(0));
    if (empty_answer) {
      life.answered({}, seconds(300), at(300));
    } else {
      life.notFound(at(300));
    }
    EXPECT_TRUE(life.addresses().empty()) << empty_answer;
    EXPECT_FALSE(life.dropAt()) << empty_answer;
    EXPECT_EQ(life.due(), at(330)) << empty_answer;
    EXPECT_FALSE(life.failing()) << empty_answer;
  }
}

// A failing name keeps its last answer until expiry + grace, retrying with
// a backoff of 1 s doubling up to min_ttl; the drop comes on time even
// when it falls between two retries.
TEST(Lifetime, FailureKeepsTheAnswerThroughTheGraceThenDrops) {
  Lifetime life(kTiming);
  life.answered(kHome, seconds(60), at(0));
  const struct {
    int64_t now;
    bool begins_outage;
    int64_t due;
    bool held;
  } failures[] = {
      {60, true, 61, true},     {61, false, 63, true},   {63, false, 67, true},
      {67, false, 75, true},    {75, false, 91, true},   {91, false, 121, true},
      {121, false, 151, true},  {640, false, 670, true}, {659, false, 689, true},
      {660, false, 690, false},  // expiry 60 + grace 600: dropped by the failure itself
      {690, false, 720, false},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(life.failed(at(f.now)), f.begins_outage) << f.now;
    EXPECT_EQ(life.due(), at(f.due)) << f.now;
    EXPECT_EQ(!life.addresses().empty(), f.held) << f.now;
    EXPECT_TRUE(life.failing()) << f.now;
  }

  // Between retries, expire() is what drops them at their time.
  Lifetime between(kTiming);
  between.answered(kHome, seconds(60), at(0));
  between.failed(at(650));  // next retry at 651
  EXPECT_EQ(between.dropAt(), at(660));
  EXPECT_FALSE(between.expire(at(659)));
  EXPECT_TRUE(between.expire(at(660)));
  EXPECT_TRUE(between.addresses().empty());
  EXPECT_FALSE(between.dropAt());
  EXPECT_FALSE(between.expire(at(661)));
}

TEST(Lifetime, NameThatNeverAnsweredHoldsNothingWhileFailing) {
  Lifetime life(kTiming);
  EXPECT_TRUE(life.failed(at(0)));
  EXPECT_TRUE(life.addresses().empty());
  EXPECT_FALSE(life.dropAt());
  EXPECT_EQ(life.due(), at(1));
}

// An answer or a not-found ends the outage: the backoff starts again at a
// second, and the next failure begins a new outage (logged again).
TEST(Lifetime, RecoveryEndsTheOutage) {
  Lifetime life(kTiming);
  life.answered(kHome, seconds(60), at(0));
  life.failed(at(60));
  life.failed(at(61));
  life.failed(at(63));
  life.answered({"198.51.100.2"}, seconds(60), at(67));
  EXPECT_FALSE(life.failing());
  EXPECT_EQ(life.addresses(), Strings{"198.51.100.2"});
  EXPECT_EQ(life.due(), at(127));
  EXPECT_EQ(life.dropAt(), at(727));
  EXPECT_TRUE(life.failed(at(127)));
  EXPECT_EQ(life.due(), at(128));

  life.notFound(at(128));
  EXPECT_FALSE(life.failing());
  EXPECT_TRUE(life.failed(at(158)));
  EXPECT_EQ(life.due(), at(159));
}

// A grace of zero drops a failing name's addresses as soon as they run out;
// a min_ttl below the backoff caps it.
TEST(Lifetime, EdgesOfTheTiming) {
  Lifetime strict(Timing{.grace = seconds(0), .min_ttl = seconds(1), .max_ttl = seconds(1)});
  strict.answered(kHome, seconds(300), at(0));
  EXPECT_EQ(strict.due(), at(1));
  EXPECT_TRUE(strict.expire(at(1)));
  EXPECT_TRUE(strict.failed(at(1)));
  EXPECT_EQ(strict.due(), at(2));
  strict.failed(at(2));
  EXPECT_EQ(strict.due(), at(3));  // capped at min_ttl
}

}  // namespace
}  // namespace quaylock::dns
