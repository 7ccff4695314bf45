// The memory request bodies are held in, counted across every connection of
// a server: a body takes its share before its bytes are read (the whole
// Content-Length at once, a chunked body's buffer as it grows) and gives it back
// once its request is answered or its connection ends. A body that finds no
// room is refused (503) rather than waited for: a waiting body would hold
// its connection and descriptor all the same.
//
// Thread safety: take() and give() may be called from any thread.
#ifndef QUAYLOCK_HTTP_BODY_MEMORY_H_
#define QUAYLOCK_HTTP_BODY_MEMORY_H_

#include <atomic>
#include <cstddef>

namespace quaylock::http {

class BodyMemory {
 public:
  // At most `cap` bytes in all (0: no cap). A quarter of it is kept for the
  // peers that are exempt from the per-address connection cap (frps, the
  // trusted proxies), so that strangers filling their share never starve them.
  explicit BodyMemory(size_t cap) : cap_(cap), strangers_cap_(cap - cap / 4) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // Takes `n` bytes, or nothing when they do not fit in the caller's share.
  bool take(size_t n, bool exempt) { return takeUpTo(n, n, exempt) == n; }
  // Takes as much as fits of `most` bytes, nothing when `least` does not
  // fit; answers how much it took.
  size_t takeUpTo(size_t least, size_t most, bool exempt);
  // REQUIRES: n bytes taken before and not given back yet.
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t cap() const { return cap_; }

 private:
  const size_t cap_;
  const size_t strangers_cap_;
  std::atomic<size_t> used_{0};
};

// What one request's body has taken, given back when it goes.
class BodyReservation {
 public:
  BodyReservation() = default;
  ~BodyReservation() { reset(); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Where the bytes are taken from; null: nothing is counted.
  void bind(BodyMemory* memory, bool exempt) {
    reset();
    memory_ = memory;
    exempt_ = exempt;
  }
  // Takes `n` more bytes; false when they do not fit (nothing taken).
  bool grow(size_t n);
  // Takes as much as fits of `most` more bytes, nothing when `least` does
  // not fit; answers how much it took (`most` when nothing is counted).
  size_t growUpTo(size_t least, size_t most);
  void reset();
  size_t held() const { return held_; }

 private:
  BodyMemory* memory_ = nullptr;
  bool exempt_ = false;
  size_t held_ = 0;
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_BODY_MEMORY_H_
