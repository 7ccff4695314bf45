/*
 * Counts body bytes in one shared atomic, while each reservation remembers what it took and gives
 * back just that.
 */
#include "http/body_memory.h"

#include <algorithm>

namespace quaylock::http {

size_t BodyMemory::takeUpTo(size_t least, size_t most, bool exempt) {
  if (cap_ == 0) {
    used_.fetch_add(most, std::memory_order_relaxed);
    return most;
  }
  const size_t limit = exempt ? cap_ : strangers_cap_;
  size_t used = used_.load(std::memory_order_relaxed);
  size_t n = 0;
  do {
    // Exempt peers can push used past the strangers' limit: with cap 100 and used 80, 75 - 80
    // would wrap to a huge room.
    const size_t room = used < limit ? limit - used : 0;
    if (room < least) return 0;
    n = std::min(most, room);
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return n;
}

bool BodyReservation::grow(size_t n) {
  if (memory_ == nullptr || n == 0) return true;
  if (!memory_->take(n, exempt_)) return false;
  held_ += n;
  return true;
}

size_t BodyReservation::growUpTo(size_t least, size_t most) {
  if (memory_ == nullptr) return most;
  const size_t n = memory_->takeUpTo(least, most, exempt_);
  held_ += n;
  return n;
}

void BodyReservation::reset() {
  if (memory_ != nullptr && held_ > 0) memory_->give(held_);
  // Zeroed so that a later reset, such as the destructor's, gives nothing back twice.
  held_ = 0;
}

}  // namespace quaylock::http
