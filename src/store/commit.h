// Changing the store from a handler: the change, its write and its publish
// run on a blocking-work thread and are awaited, so no io thread waits on
// the disk.
#ifndef QUAYLOCK_STORE_COMMIT_H_
#define QUAYLOCK_STORE_COMMIT_H_

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "base/offload.h"
#include "store/store.h"

namespace quaylock::store {

// co_await commit(store, edit) answers what store.update(edit) answers.
template <class F>
auto commit(Store& store, F edit)
    -> boost::asio::awaitable<decltype(store.update(std::declval<F&>()))> {
  co_return co_await offload([&store, &edit] { return store.update(edit); });
}

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_COMMIT_H_
