/*
 * Keeps process-wide lookup counters and a ring of recent failure counts, one atomic word per
 * ten-second bucket. Failed lookups enter through logLookupFailure, which logs them and updates
 * the ring. Stale slots are not cleared: summary skips them by bucket number until record reuses
 * them.
 */
#include "geo/metrics.h"

#include <chrono>
#include <string>

#include "base/events.h"
#include "base/log.h"

namespace quaylock::geo {

GeoMetrics& geoMetrics() {
  static GeoMetrics m;
  return m;
}

void countLookup(LookupSource source, bool ok) {
  if (!metrics::enabled()) return;
  // A failed kService lookup lands on index 1 * 2 + 1 = 3.
  geoMetrics().lookups.add(static_cast<size_t>(source) * 2 + (ok ? 0 : 1));
}

namespace {

constexpr uint64_t kCountMask = (uint64_t{1} << 24) - 1;

uint64_t bucketOf(RecentFailures::Clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(since / RecentFailures::kBucket);
}

}  // namespace

void RecentFailures::record(std::string_view cause, Clock::time_point now) {
  static_assert(kCountMask == (uint64_t{1} << kCountBits) - 1);
  const uint64_t bucket = bucketOf(now);
  std::atomic<uint64_t>& word = buckets_[bucket % kBuckets];
  uint64_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    // Bucket 65 shares slot 5 with bucket 35; finding the older number there restarts the count at
    // 1.
    uint64_t next = bucket << kCountBits | 1;
    if (seen >> kCountBits == bucket) {
      if ((seen & kCountMask) == kCountMask) break;  // full: stays at the most it holds
      next = seen + 1;
    } else if (seen >> kCountBits > bucket) {
      break;  // a newer bucket took the slot: this failure is out of the window anyway
    }
    // A failed exchange reloads `seen`, so the next pass decides again on the current word.
    if (word.compare_exchange_weak(seen, next, std::memory_order_relaxed)) break;
  }
  base::MutexLock lock(mu_);
  // Threads can arrive out of order; an older failure must not replace a newer cause.
  if (now >= last_at_) {
    last_cause_.assign(cause);
    last_at_ = now;
  }
}

RecentFailures::Summary RecentFailures::summary(Clock::time_point now) const {
  Summary out;
  const uint64_t newest = bucketOf(now);
  for (const std::atomic<uint64_t>& word : buckets_) {
    const uint64_t seen = word.load(std::memory_order_relaxed);
    const uint64_t bucket = seen >> kCountBits;
    // With newest 100, buckets 71 to 100 count. The first test keeps the unsigned subtraction from
    // wrapping.
    if (bucket <= newest && newest - bucket < kBuckets) out.count += seen & kCountMask;
  }
  base::MutexLock lock(mu_);
  out.last_cause = last_cause_;
  out.last_at = last_at_;
  return out;
}

RecentFailures& recentFailures() {
  static RecentFailures failures;
  return failures;
}

void logLookupFailure(std::string_view cause, std::string_view message) {
  static log::OncePer once(std::chrono::minutes(1));
  once.line(cause, "geolocation: " + std::string(message));
  const RecentFailures::Clock::time_point now = RecentFailures::Clock::now();
  // The first failure after five minutes without one begins a spell.
  const bool first = events::wanted() && recentFailures().summary(now).count == 0;
  // Recorded after the summary above, which would otherwise count this very failure and hide the
  // start of a spell.
  recentFailures().record(cause, now);
  if (first) {
    events::emit({.kind = events::Kind::kGeoFailing, .fields = {{"cause", std::string(cause)}}});
  }
}

}  // namespace quaylock::geo
