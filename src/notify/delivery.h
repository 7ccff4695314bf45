// The bookkeeping of deliveries, apart from the thread and libcurl so that
// tests can drive it: the bounded queue (the oldest dropped when full) and
// what a receiver's answer means for a delivery (sent, tried again later,
// given up).
#ifndef QUAYLOCK_NOTIFY_DELIVERY_H_
#define QUAYLOCK_NOTIFY_DELIVERY_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/events.h"

namespace quaylock::notify {

using Clock = std::chrono::steady_clock;

// One event to one target.
struct Delivery {
  std::shared_ptr<const events::Event> event;
  size_t target = 0;
  int attempts = 0;       // made so far
  Clock::time_point due;  // not before
};

// Deliveries waiting, at most `capacity`: a push to a full queue drops the
// one queued longest ago and says so.
class DeliveryQueue {
 public:
  explicit DeliveryQueue(size_t capacity) : capacity_(capacity) {}

  // Returns how many were dropped to make room (0 or 1).
  size_t push(Delivery delivery);
  // The delivery due first if it is due by `now`; else nullopt and, when any
  // waits, *next_due says when the first one is.
  std::optional<Delivery> take(Clock::time_point now, std::optional<Clock::time_point>* next_due);
  // Empties the queue; returns how many were waiting.
  size_t clear();
  size_t size() const { return waiting_.size(); }

 private:
  const size_t capacity_;
  std::deque<Delivery> waiting_;  // in the order queued (a retry queues again)
};

// What one attempt came to.
enum class Verdict { kSent, kRetry, kFailed };
// 2xx: sent; 429, 5xx or no answer at all (time-out, connection refused,
// TLS): worth another try; anything else (a 4xx, a redirect) will not change.
Verdict judge(long status, bool answered);

// The pause before attempt `attempts` + 1 after a failure worth retrying,
// from `delays` (1 s, 4 s, 16 s by default); nullopt once they are used up.
std::optional<std::chrono::milliseconds> retryDelay(
    const std::vector<std::chrono::milliseconds>& delays, int attempts);

}  // namespace quaylock::notify

#endif  // QUAYLOCK_NOTIFY_DELIVERY_H_
