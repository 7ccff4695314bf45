// An io_context and the threads that run it. Handlers run on these threads
// inline, so a handler that blocks holds its thread: the pool then adds a
// thread, keeping `base_threads` threads free for other work, up to
// `max_threads`. It learns of blocking two ways: code marks a blocking stretch
// with ScopedBlocking (each pool thread installs the pool as its
// BlockingObserver), and the server's monitor calls watch(), which counts a
// thread stuck in one piece of handler work for too long as blocked too.
// Threads added that way leave again once they have been idle for a while.
#ifndef QUAYLOCK_HTTP_IO_POOL_H_
#define QUAYLOCK_HTTP_IO_POOL_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/blocking.h"

namespace quaylock::http {

class IoPool final : public BlockingObserver {
 public:
  struct Options {
    int base_threads = 1;
    int max_threads = 4096;
    // How long an added thread waits for work before it leaves.
    std::chrono::milliseconds idle_retire{10'000};
    // Where an exception that escaped a completion handler is reported.
    std::function<void(const std::string&)> log_error;
  };

  explicit IoPool(Options options);
  // Stops and waits for every thread to end.
  ~IoPool() override;
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Starts the base threads.
  void start();
  // Makes the threads leave the io_context; returns at once.
  void stop();
  // stop(), then waits until every thread has ended, including threads
  // still busy in a handler. Never call it from a pool thread.
  void stopAndWait();

  // Counts a thread that has been in one piece of work (WorkScope) for
  // longer than `stall` as blocked, adding a thread if needed.
  void watch(int64_t now_ms, std::chrono::milliseconds stall);

  int threads() const { return running_.load(); }

  void enterBlocking() override;
  void leaveBlocking() override;

  // Marks handler work on the calling thread, for watch(). Does nothing on
  // threads that are not a pool's.
  class WorkScope {
   public:
    WorkScope();
    ~WorkScope();
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;
  };

 private:
  struct ThreadSlot;

  void spawn(bool extra);
  void threadMain(bool extra);
  void runLoop(bool extra);

  static thread_local ThreadSlot* tls_slot_;  // the calling pool thread's

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  const Options options_;
  std::atomic<int> running_{0};  // threads running the io_context
  std::atomic<int> blocked_{0};  // of them, blocked (marked or stalled)
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<ThreadSlot*> slots_;  // guarded by mu_
  int alive_ = 0;                   // threads not yet ended; guarded by mu_
  bool stopping_ = false;           // guarded by mu_
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_IO_POOL_H_
