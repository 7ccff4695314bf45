// The clock deadlines and stall checks are measured on.
#ifndef QUAYLOCK_HTTP_CLOCK_H_
#define QUAYLOCK_HTTP_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace quaylock::http {

// Milliseconds on the steady clock; never 0 in practice, so 0 can mean "none".
inline int64_t monotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_CLOCK_H_
