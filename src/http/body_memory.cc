#include "http/body_memory.h"

namespace quaylock::http {

bool BodyMemory::take(size_t n, bool exempt) {
  if (cap_ == 0) {
    used_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  const size_t limit = exempt ? cap_ : strangers_cap_;
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit || used > limit - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool BodyReservation::grow(size_t n) {
  if (memory_ == nullptr || n == 0) return true;
  if (!memory_->take(n, exempt_)) return false;
  held_ += n;
  return true;
}

void BodyReservation::reset() {
  if (memory_ != nullptr && held_ > 0) memory_->give(held_);
  held_ = 0;
}

}  // namespace quaylock::http
