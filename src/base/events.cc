#include "base/events.h"

#include <time.h>

#include <functional>
#include <utility>

namespace quaylock::events {
namespace {

std::atomic<uint32_t> g_refusal_threshold{0};

RefusalCounter& refusalCounter() {
  static RefusalCounter counter;
  return counter;
}

}  // namespace

void setSink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

void emit(Event event) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  if (event.time.isZero()) event.time = Time::now();
  sink->emit(std::move(event));
}

void setRefusalThreshold(uint32_t per_minute) {
  g_refusal_threshold.store(per_minute, std::memory_order_relaxed);
}

bool RefusalCounter::count(std::string_view proxy, int64_t minute, uint32_t threshold) {
  // Never 0, which marks an empty slot.
  const uint64_t hash = std::hash<std::string_view>{}(proxy) | 1;
  Slot& slot = slots_[hash % slots_.size()];
  const uint64_t m = static_cast<uint64_t>(minute) & 0xffffffff;
  bool fresh = slot.proxy_hash.load(std::memory_order_relaxed) != hash;
  if (fresh) slot.proxy_hash.store(hash, std::memory_order_relaxed);
  uint64_t word = slot.minute_and_count.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = !fresh && (word >> 32) == m ? word + 1 : (m << 32 | 1);
  } while (!slot.minute_and_count.compare_exchange_weak(word, next, std::memory_order_relaxed));
  if ((next & 0xffffffff) != threshold) return false;
  // Reached in this minute: an event unless the minute before was a burst too.
  const int64_t before = slot.burst_minute.exchange(minute, std::memory_order_relaxed);
  return before < minute - 1;
}

void noteRefusal(std::string_view proxy, std::string_view client) {
  const uint32_t threshold = g_refusal_threshold.load(std::memory_order_relaxed);
  if (threshold == 0 || !wanted()) return;
  // The coarse clock: a minute's edge needs no precision, and it costs a
  // fraction of steady_clock on the refusal path.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t minute = now.tv_sec / 60;
  if (!refusalCounter().count(proxy, minute, threshold)) return;
  emit({.kind = Kind::kRefusalBurst,
        .proxy = std::string(proxy),
        .address = std::string(client),
        .fields = {{.name = "threshold", .value = std::to_string(threshold), .number = true}}});
}

}  // namespace quaylock::events
