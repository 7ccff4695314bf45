// Fakes shared by the tests of the sign-in regulator and of the console and
// self-service routes it guards.
#ifndef QUAYLOCK_TESTS_THROTTLE_TEST_SUPPORT_H_
#define QUAYLOCK_TESTS_THROTTLE_TEST_SUPPORT_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "geo/locator.h"
#include "http/response.h"
#include "throttle/signin_regulator.h"

namespace quaylock::testing {

// A clock that moves only when told.
class FakeTime {
 public:
  throttle::Clock clock() {
    return [this] { return now_; };
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
};

// A regulator that bans after three failures, on its own FakeTime, keeping
// every line it logs.
struct TestRegulator {
  TestRegulator() = default;
  TestRegulator(const TestRegulator&) = delete;
  TestRegulator& operator=(const TestRegulator&) = delete;

  FakeTime time;
  std::vector<std::string> log;
  throttle::SigninRegulator regulator{
      {.max_failures = 3}, time.clock(), [this](std::string_view line) { log.emplace_back(line); }};
};

// The Retry-After of a reply, or "none".
inline std::string retryAfter(const http::Response& r) {
  const std::string* value = r.header("Retry-After");
  return value != nullptr ? *value : "none";
}

// Geolocation off; a lookup, which these tests never make, fails.
class NoLocator : public geo::ImmediateLocator {
 public:
  Result<geo::Location> locateAtOnce(const Context&, std::string_view) override {
    return fail("no lookups in this test");
  }
  bool disabled() const override { return true; }
};

}  // namespace quaylock::testing

#endif  // QUAYLOCK_TESTS_THROTTLE_TEST_SUPPORT_H_
