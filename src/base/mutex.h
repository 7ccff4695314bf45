// A mutex the thread-safety analysis knows (libstdc++'s std::mutex carries
// no annotations), and its scoped guard. Waits on a condition go through
// std::condition_variable_any with the Mutex itself, in a loop written at
// the call site so that the analysis sees the lock held there:
//
//   base::MutexLock lock(mu_);
//   while (!ready_) cv_.wait(mu_);
#ifndef QUAYLOCK_BASE_MUTEX_H_
#define QUAYLOCK_BASE_MUTEX_H_

#include <mutex>

#include "base/thread_annotations.h"

namespace quaylock::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace quaylock::base

#endif  // QUAYLOCK_BASE_MUTEX_H_
