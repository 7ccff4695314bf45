// Changing the store from a handler: the change, its write and its publish
// run on the store's writer thread and are awaited, so no io thread (and no
// blocking-work thread) waits on the disk; changes awaited together share
// one write.
#ifndef QUAYLOCK_STORE_COMMIT_H_
#define QUAYLOCK_STORE_COMMIT_H_

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "store/store.h"

namespace quaylock::store {

// co_await commit(store, edit) answers what store.update(edit) answers.
template <class F>
auto commit(Store& store, F edit) -> boost::asio::awaitable<Store::UpdateResult<F>> {
  using Out = Store::UpdateResult<F>;
  // The caller's coroutine goes on on its own executor.
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Out)>(
      [&store, &edit](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        store.submit(edit, [held](Out out) {
          auto executor = boost::asio::get_associated_executor(*held);
          boost::asio::post(executor,
                            [held, out = std::move(out)]() mutable { (*held)(std::move(out)); });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_COMMIT_H_
