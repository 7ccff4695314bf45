// What geolocation counts and logs: lookups by where the answer came from
// and whether there was one, the service's lookups in flight and their
// latency, and failures, each cause at most once a minute; and the failures
// of the last five minutes, for the console's health banner.
#ifndef QUAYLOCK_GEO_METRICS_H_
#define QUAYLOCK_GEO_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/metrics.h"
#include "base/mutex.h"

namespace quaylock::geo {

enum class LookupSource : uint8_t { kDatabase, kService, kCache };
inline constexpr std::array<std::string_view, 3> kLookupSourceNames = {"db", "service", "cache"};

struct GeoMetrics {
  // Index: source * 2 + (failed ? 1 : 0).
  metrics::Counters<6> lookups;
  metrics::Level in_flight;  // requests to the service under way
  metrics::Latency service_latency;
};

GeoMetrics& geoMetrics();

void countLookup(LookupSource source, bool ok);

// Failed lookups of the last five minutes, in ten-second buckets: a failure
// counts from when it happened for 290 to 300 seconds. Recording is one
// compare-and-swap on the bucket's word plus a short lock for the cause, on
// a lookup's failure path only; nothing is allocated once the cause text
// has room. Counted whether or not metrics are on.
class RecentFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kBucket = std::chrono::seconds(10);
  static constexpr size_t kBuckets = 30;  // five minutes

  struct Summary {
    uint64_t count = 0;      // failures in the window
    std::string last_cause;  // of the last failure, in the window or not
    Clock::time_point last_at{};
  };

  // `cause` is a fixed word for the kind of failure, never the address.
  void record(std::string_view cause, Clock::time_point now);
  Summary summary(Clock::time_point now) const;

 private:
  // Each bucket's word: its bucket number (time since the clock's epoch in
  // kBucket steps) above kCountBits, and the failures in it below, so that
  // a bucket is reused for a newer one and counted in one atomic step.
  static constexpr int kCountBits = 24;
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
  mutable base::Mutex mu_;
  std::string last_cause_ GUARDED_BY(mu_);
  Clock::time_point last_at_ GUARDED_BY(mu_){};
};

RecentFailures& recentFailures();

// Logs a failed lookup: "geolocation: <message>", once a minute per
// `cause` (a fixed word for the kind of failure, never the address), and
// records it in recentFailures().
void logLookupFailure(std::string_view cause, std::string_view message);

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_METRICS_H_
