// The console's reads of a whole snapshot (listings, explanations) run on a
// thread of their own, so that a large listing never holds up the io
// threads' decisions, nor the store's saves on the blocking-work threads
// behind it. The thread runs at a lower priority than the io threads: on a
// machine with one core free, decisions still come first.
#ifndef QUAYLOCK_ADMIN_READING_H_
#define QUAYLOCK_ADMIN_READING_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "base/offload.h"

namespace quaylock::admin {

// One thread, started on first use, never stopped.
boost::asio::thread_pool& readingPool();

// Runs `work` to its end on the reading thread (what it awaits completes
// there too) and resumes the caller on its own executor with the result.
// What `work` refers to must outlive it: the caller waits meanwhile.
template <class T>
boost::asio::awaitable<T> onReadingThread(boost::asio::awaitable<T> work) {
  co_return co_await awaitOn(readingPool().get_executor(), std::move(work));
}

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_READING_H_
