/*
 * Turns each lookup outcome into two deadlines for one name: when to ask again and when the held
 * addresses go. An answer sets both, while a failure moves only the first, so repeated failures
 * never prolong old addresses.
 */
#include "dns/lifetime.h"

#include <algorithm>
#include <utility>

namespace quaylock::dns {

void Lifetime::answered(std::vector<std::string> addresses, std::chrono::seconds ttl, Moment now) {
  if (addresses.empty()) return notFound(now);
  // min_ttl is applied last, so it wins should it exceed max_ttl.
  const std::chrono::seconds clamped = std::max(std::min(ttl, timing_.max_ttl), timing_.min_ttl);
  addresses_ = std::move(addresses);
  expires_ = now + clamped;
  due_ = expires_;
  failures_ = 0;
}

void Lifetime::notFound(Moment now) {
  addresses_.clear();
  due_ = now + timing_.min_ttl;
  failures_ = 0;
}

bool Lifetime::failed(Moment now) {
  ++failures_;
  // 1 s, 2 s, 4 s ... up to min_ttl (never less than a second).
  const int doublings = std::min(failures_ - 1, 20);
  // With min_ttl at 30 s the waits run 1, 2, 4, 8, 16, then 30 s.
  const std::chrono::seconds backoff =
      std::max(std::min(std::chrono::seconds(int64_t{1} << doublings), timing_.min_ttl),
               std::chrono::seconds(1));
  due_ = now + backoff;
  expire(now);
  return failures_ == 1;
}

bool Lifetime::expire(Moment now) {
  const std::optional<Moment> drop = dropAt();
  if (!drop || now < *drop) return false;
  addresses_.clear();
  return true;
}

std::optional<Lifetime::Moment> Lifetime::dropAt() const {
  if (addresses_.empty()) return std::nullopt;
  return expires_ + timing_.grace;
}

}  // namespace quaylock::dns
