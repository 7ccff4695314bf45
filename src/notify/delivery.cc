/*
 * Keeps waiting deliveries in the order queued, hands out the one due first, and decides what
 * follows an attempt. The caller pushes, takes, makes the attempt, then asks judge and retryDelay
 * whether to push it again. The queue has no lock of its own, so callers on several threads must
 * hold one.
 */
#include "notify/delivery.h"

#include <algorithm>

namespace quaylock::notify {

size_t DeliveryQueue::push(Delivery delivery) {
  size_t dropped = 0;
  // With no room at all, the new delivery itself is the one dropped.
  if (capacity_ == 0) return 1;
  if (waiting_.size() >= capacity_) {
    waiting_.pop_front();
    dropped = 1;
  }
  waiting_.push_back(std::move(delivery));
  return dropped;
}

std::optional<Delivery> DeliveryQueue::take(Clock::time_point now,
                                            std::optional<Clock::time_point>* next_due) {
  next_due->reset();
  if (waiting_.empty()) return std::nullopt;
  // Of deliveries due at the same moment min_element gives the first, so the one queued earlier
  // goes first.
  auto first = std::min_element(waiting_.begin(), waiting_.end(),
                                [](const Delivery& a, const Delivery& b) { return a.due < b.due; });
  if (first->due > now) {
    *next_due = first->due;
    return std::nullopt;
  }
  Delivery d = std::move(*first);
  waiting_.erase(first);
  return d;
}

size_t DeliveryQueue::clear() {
  const size_t n = waiting_.size();
  waiting_.clear();
  return n;
}

Verdict judge(long status, bool answered) {
  if (!answered) return Verdict::kRetry;
  if (status >= 200 && status < 300) return Verdict::kSent;
  if (status == 429 || status >= 500) return Verdict::kRetry;
  return Verdict::kFailed;
}

std::optional<std::chrono::milliseconds> retryDelay(
    const std::vector<std::chrono::milliseconds>& delays, int attempts) {
  // With three delays, attempts 1 to 3 pick entries 0 to 2, and 4 ends the retries.
  if (attempts < 1 || static_cast<size_t>(attempts) > delays.size()) return std::nullopt;
  return delays[static_cast<size_t>(attempts) - 1];
}

}  // namespace quaylock::notify
