// Awaiting a condition in a test that cannot be told when it holds.
#ifndef QUAYLOCK_TESTS_BASE_EVENTUALLY_H_
#define QUAYLOCK_TESTS_BASE_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace quaylock::testing {

// Polls until `cond` holds; answers whether it did. The generous bound only
// keeps a broken build from hanging the test run.
template <class F>
bool eventually(F cond) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace quaylock::testing

#endif  // QUAYLOCK_TESTS_BASE_EVENTUALLY_H_
