#include "http/io_pool.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "http/clock.h"

namespace quaylock::http {

// Per-thread record of the work in progress, read by watch().
struct IoPool::ThreadSlot {
  IoPool* pool;
  // monotonic milliseconds when the current work began; 0 when idle.
  std::atomic<int64_t> busy_since{0};
  // Set while watch() counts this thread as blocked.
  std::atomic<bool> stalled{false};
  // Depth of ScopedBlocking stretches: counted already, never as stalled.
  std::atomic<int> marked{0};
};

thread_local IoPool::ThreadSlot* IoPool::tls_slot_ = nullptr;

IoPool::WorkScope::WorkScope() {
  if (ThreadSlot* slot = tls_slot_) slot->busy_since.store(monotonicMillis());
}

IoPool::WorkScope::~WorkScope() {
  ThreadSlot* slot = tls_slot_;
  if (slot == nullptr) return;
  slot->busy_since.store(0);
  if (slot->stalled.exchange(false)) slot->pool->blocked_.fetch_sub(1);
}

IoPool::IoPool(Options options)
    : work_(boost::asio::make_work_guard(ioc_)), options_(std::move(options)) {}

IoPool::~IoPool() { stopAndWait(); }

void IoPool::start() {
  for (int i = 0; i < std::max(1, options_.base_threads); ++i) spawn(/*extra=*/false);
}

void IoPool::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  ioc_.stop();
}

void IoPool::stopAndWait() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  ioc_.stop();
  ended_.wait(lock, [this] { return alive_ == 0; });
}

void IoPool::enterBlocking() {
  if (ThreadSlot* slot = tls_slot_; slot != nullptr && slot->pool == this) {
    slot->marked.fetch_add(1);
    // Counted as stalled already: that count becomes this one.
    if (slot->stalled.exchange(false)) blocked_.fetch_sub(1);
  }
  int blocked = blocked_.fetch_add(1) + 1;
  if (running_.load() - blocked < options_.base_threads) spawn(/*extra=*/true);
}

void IoPool::leaveBlocking() {
  if (ThreadSlot* slot = tls_slot_; slot != nullptr && slot->pool == this) {
    slot->marked.fetch_sub(1);
  }
  blocked_.fetch_sub(1);
}

void IoPool::watch(int64_t now_ms, std::chrono::milliseconds stall) {
  bool short_of_threads = false;
  {
    std::lock_guard lock(mu_);
    for (ThreadSlot* slot : slots_) {
      int64_t since = slot->busy_since.load();
      if (since == 0 || now_ms - since < stall.count() || slot->marked.load() > 0) continue;
      if (slot->stalled.exchange(true)) continue;  // counted already
      blocked_.fetch_add(1);
      // The work may have ended meanwhile; then whoever clears the flag
      // first takes the count back.
      if (slot->busy_since.load() != since && slot->stalled.exchange(false)) blocked_.fetch_sub(1);
    }
    short_of_threads = running_.load() - blocked_.load() < options_.base_threads;
  }
  if (short_of_threads) spawn(/*extra=*/true);
}

void IoPool::spawn(bool extra) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (extra) {
    // Checked again under the lock: threads that block together add one
    // each only while free threads are still short.
    if (running_.load() - blocked_.load() >= options_.base_threads) return;
    if (running_.load() >= options_.max_threads) return;
  }
  running_.fetch_add(1);
  ++alive_;
  try {
    std::thread([this, extra] { threadMain(extra); }).detach();
  } catch (const std::exception&) {
    // No thread to be had: the threads there are keep serving.
    running_.fetch_sub(1);
    --alive_;
  }
}

void IoPool::threadMain(bool extra) {
  ThreadSlot slot{this};
  {
    std::lock_guard lock(mu_);
    slots_.push_back(&slot);
  }
  tls_slot_ = &slot;
  setThreadBlockingObserver(this);
  runLoop(extra);
  setThreadBlockingObserver(nullptr);
  tls_slot_ = nullptr;
  std::lock_guard lock(mu_);
  slots_.erase(std::find(slots_.begin(), slots_.end(), &slot));
  --alive_;
  // Nothing of the pool is touched after this: its owner may destroy it.
  ended_.notify_all();
}

void IoPool::runLoop(bool extra) {
  for (;;) {
    try {
      if (!extra) {
        ioc_.run();
        if (ioc_.stopped()) break;
        continue;
      }
      size_t ran = ioc_.run_one_for(options_.idle_retire);
      if (ioc_.stopped()) break;
      if (ran == 0) {
        std::lock_guard lock(mu_);
        if (running_.load() - blocked_.load() > options_.base_threads) {
          running_.fetch_sub(1);
          return;
        }
      }
    } catch (const std::exception& e) {
      if (options_.log_error) options_.log_error(std::string("http: ") + e.what());
    } catch (...) {
      if (options_.log_error) options_.log_error("http: unknown exception");
    }
  }
  running_.fetch_sub(1);
}

}  // namespace quaylock::http
