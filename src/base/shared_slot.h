// A shared_ptr that a writer replaces while any thread takes copies of it:
// the geolocation database in use, etcd's last health reading. A reader
// holds the mutex for a pointer copy only; the value a writer replaces is
// let go after the mutex, so its destruction never holds up readers.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12's load() releases its
// internal lock with relaxed order, so the pointer it reads is not ordered
// before the next store's write of it. That is a data race (ThreadSanitizer
// reports it) and on weakly ordered processors the pointer and its count
// could come from two different values.
#ifndef QUAYLOCK_BASE_SHARED_SLOT_H_
#define QUAYLOCK_BASE_SHARED_SLOT_H_

#include <memory>
#include <mutex>
#include <utility>

#include "base/mutex.h"

namespace quaylock {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    base::MutexLock lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<T> next) {
    {
      base::MutexLock lock(mu_);
      value_.swap(next);
    }
    // `next` now holds the replaced value and lets it go here.
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_SHARED_SLOT_H_
