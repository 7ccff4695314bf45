// Counting for the service's metrics. Each room keeps its own counters as
// plain numbers; the metrics endpoint reads and formats them. Counting sits
// on the hot paths, so it takes no lock and allocates nothing: a thread adds
// to a stripe of its own (its own cache line), and a read sums the stripes.
// When no metrics listener is configured nothing is counted at all.
#ifndef QUAYLOCK_BASE_METRICS_H_
#define QUAYLOCK_BASE_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace quaylock::metrics {

// Set once at start, before any request.
void setEnabled(bool enabled);
inline std::atomic<bool> g_enabled{false};
inline bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

inline constexpr size_t kStripes = 8;
// This thread's stripe, handed out in turn at a thread's first count.
size_t threadStripe();

// N counters that only go up.
template <size_t N>
class Counters {
 public:
  void add(size_t i, uint64_t n = 1) {
    stripes_[threadStripe()].v[i].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t value(size_t i) const {
    uint64_t sum = 0;
    for (const Stripe& s : stripes_) sum += s.v[i].load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Stripe {
    std::array<std::atomic<uint64_t>, N> v{};
  };
  std::array<Stripe, kStripes> stripes_{};
};

// A level that goes up and down (connections open, lookups in flight):
// ups and downs counted apart, so neither contends.
class Level {
 public:
  void up() { counts_.add(0); }
  void down() { counts_.add(1); }
  int64_t value() const {
    return static_cast<int64_t>(counts_.value(0)) - static_cast<int64_t>(counts_.value(1));
  }

 private:
  Counters<2> counts_;
};

// Upper bounds of the latency buckets, in seconds: 50 µs to 10 s.
inline constexpr std::array<double, 16> kLatencyBounds = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,   0.05,   0.1,     0.25,   0.5,   1,      2.5,   10};

// Durations in buckets of kLatencyBounds, with their sum.
class Latency {
 public:
  void observe(std::chrono::nanoseconds d);

  struct Reading {
    std::array<uint64_t, kLatencyBounds.size()> cumulative{};  // per bound
    uint64_t count = 0;
    double sum_seconds = 0;
  };
  Reading read() const;

 private:
  // One per bound, one for beyond the last, then the sum in nanoseconds.
  static constexpr size_t kOver = kLatencyBounds.size();
  static constexpr size_t kSum = kOver + 1;
  Counters<kLatencyBounds.size() + 2> counts_;
};

// Counters kept per name (proxies with a rule), created at a name's first
// use and kept for the life of the process: names come from the operator's
// rules, never from requests, so the set stays as small as the policy.
template <size_t N>
class CountersByName {
 public:
  Counters<N>& get(std::string_view name) {
    base::MutexLock lock(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) {
      it = by_name_.emplace(std::string(name), std::make_unique<Counters<N>>()).first;
    }
    return *it->second;
  }
  // Calls f(name, counters) for every name, in ascending order.
  template <class F>
  void forEach(F&& f) const {
    base::MutexLock lock(mu_);
    for (const auto& [name, counters] : by_name_) f(name, *counters);
  }

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::unique_ptr<Counters<N>>, std::less<>> by_name_ GUARDED_BY(mu_);
};

// A stopwatch for Latency; reads the clock only when counting.
class Timer {
 public:
  Timer() {
    if (enabled()) start_ = std::chrono::steady_clock::now();
  }
  void stopInto(Latency& latency) const {
    if (start_ != std::chrono::steady_clock::time_point{}) {
      latency.observe(std::chrono::steady_clock::now() - start_);
    }
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quaylock::metrics

#endif  // QUAYLOCK_BASE_METRICS_H_
