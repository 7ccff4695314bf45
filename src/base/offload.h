// Blocking work (the audit file's appends and reads, a store update that
// waits for its save) runs on a small fixed pool of threads and is awaited,
// so that no io thread ever waits on the disk.
#ifndef QUAYLOCK_BASE_OFFLOAD_H_
#define QUAYLOCK_BASE_OFFLOAD_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quaylock {

// The blocking-work threads: two, started on first use, shared by the whole
// process. Work is queued when they are all busy.
boost::asio::thread_pool& blockingPool();

namespace detail {

template <class T>
struct Handover {
  using Signature = void(std::exception_ptr, T);
};
template <>
struct Handover<void> {
  using Signature = void(std::exception_ptr);
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> callOnce(F work) {
  co_return work();
}

}  // namespace detail

// Runs `work` to its end on `where` and resumes the caller on its own
// executor with its result (or what it threw). co_await co_spawn(where,
// work, use_awaitable) would do the same, but the thread of `where` would
// hold a work-counting executor of the caller's io_context until its own
// frame is gone: after the caller may have resumed and ended, and its
// server destroyed that io_context. Here that thread only posts the result
// to the caller, as the store's commits and the lookups do.
template <class T, class Executor>
boost::asio::awaitable<T> awaitOn(const Executor& where, boost::asio::awaitable<T> work) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 typename detail::Handover<T>::Signature>(
      [&where, &work](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        boost::asio::co_spawn(
            where, std::move(work), [held](std::exception_ptr e, auto... value) mutable {
              auto caller = boost::asio::get_associated_executor(*held);
              boost::asio::post(
                  caller, [held = std::move(held), e, ... value = std::move(value)]() mutable {
                    (*held)(e, std::move(value)...);
                  });
            });
      },
      boost::asio::use_awaitable);
}

// Runs `work` on a blocking-work thread and resumes the caller on its own
// executor with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F work) {
  co_return co_await awaitOn(blockingPool().get_executor(), detail::callOnce(std::move(work)));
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
