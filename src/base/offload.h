// Blocking system calls (file saves, fsync) run on a small fixed pool of
// threads and are awaited, so that no io thread ever waits on the disk.
#ifndef QUAYLOCK_BASE_OFFLOAD_H_
#define QUAYLOCK_BASE_OFFLOAD_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quaylock {

// The blocking-work threads: two, started on first use, shared by the whole
// process. Work is queued when they are all busy.
boost::asio::thread_pool& blockingPool();

// Runs `work` on a blocking-work thread and resumes the caller on its own
// executor with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      blockingPool().get_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
}

namespace detail {

// The io_context of one runToEnd. What the coroutine awaits on other threads
// (the store's writer, the blocking-work pool) comes back as a post from
// there. A thread waiting in io_context::run() on its condition variable is
// signalled by such a post only after the post released the io_context's
// lock, so the waiter could already be done and have destroyed the
// io_context under the poster's feet. The timer gives the io_context a
// reactor, in which its one thread waits instead: a post wakes that with
// the lock still held, and touches nothing of the io_context once it let
// the lock go.
struct PrivateContext {
  boost::asio::io_context ioc;
  boost::asio::steady_timer reactor{ioc};
};

}  // namespace detail

// Runs a coroutine to its end on a private io_context, waiting on the
// calling thread: for callers that are not coroutines (tests, tools). Never
// call it from an io thread.
template <class T>
T runToEnd(boost::asio::awaitable<T> work) {
  detail::PrivateContext context;
  std::exception_ptr failure;
  std::optional<T> out;
  boost::asio::co_spawn(context.ioc, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  context.ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void runToEnd(boost::asio::awaitable<void> work) {
  detail::PrivateContext context;
  std::exception_ptr failure;
  boost::asio::co_spawn(context.ioc, std::move(work), [&](std::exception_ptr e) { failure = e; });
  context.ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_OFFLOAD_H_
