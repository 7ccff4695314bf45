/*
 * Assigns threads to stripes in turn and sorts durations into latency buckets, keeping their sum
 * in nanoseconds in the same counters.
 */
#include "base/metrics.h"

namespace quaylock::metrics {

void setEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

size_t threadStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

void Latency::observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kLatencyBounds.size() && seconds > kLatencyBounds[i]) ++i;
  counts_.add(i);
  // A negative duration adds 0; cast to unsigned, it would become a huge number.
  counts_.add(kSum, static_cast<uint64_t>(d.count() < 0 ? 0 : d.count()));
}

Latency::Reading Latency::read() const {
  Reading r;
  uint64_t running = 0;
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    // Each duration sits in one bucket only, so counts of 2, 3 and 1 read as 2, 5 and 6.
    running += counts_.value(i);
    r.cumulative[i] = running;
  }
  r.count = running + counts_.value(kOver);
  r.sum_seconds = static_cast<double>(counts_.value(kSum)) / 1e9;
  return r;
}

}  // namespace quaylock::metrics
