/*
 * Carries the replicas' work to the etcd thread, within one shared bound, and ends their watches
 * at shutdown. The pending count and the stopping flag are atomics; the list of watches is under
 * the mutex.
 */
#include "replica/channel.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/log_failure.h"
#include "base/random.h"

namespace quaylock::replica {
namespace asio = boost::asio;

void WriteHealth::report(const Status& status) {
  if (!status) {
    // The exchange returns the old state, so of several failures at once just one logs.
    if (!failing_.exchange(true)) {
      log::line("etcd: shared " + what_ + " not written (" + fallback_ +
                "): " + status.error().message);
    }
  } else if (failing_.exchange(false)) {
    log::line("etcd: shared " + what_ + " written again");
  }
}

Channel::Channel(etcd::Client& client, asio::any_io_executor executor, std::string prefix)
    : client_(client),
      executor_(std::move(executor)),
      prefix_(std::move(prefix)),
      instance_(randomHex(4).value_or("00000000")) {}

void Channel::detach(WriteHealth& health, asio::awaitable<void> work) {
  // fetch_add gives the count before this work: 4095 gets in, 4096 is refused and its increment
  // taken back.
  if (pending_.fetch_add(1) >= kMaxPending) {
    pending_.fetch_sub(1);
    health.report(fail("too many writes waiting for etcd"));
    return;
  }
  asio::co_spawn(executor_, std::move(work),
                 [this, failed = base::logFailure("etcd: a shared write")](std::exception_ptr e) {
                   pending_.fetch_sub(1);
                   failed(e);
                 });
}

void Channel::stop() {
  stopping_.store(true);
  base::MutexLock lock(mu_);
  for (etcd::Watch* w : watches_) w->cancel();
}

void Channel::track(etcd::Watch* watch) {
  {
    base::MutexLock lock(mu_);
    watches_.push_back(watch);
  }
  // Tested after the watch is listed, while stop() sets the flag before it walks the list: one of
  // the two is sure to cancel.
  if (stopping_.load()) watch->cancel();
}

void Channel::untrack(etcd::Watch* watch) {
  base::MutexLock lock(mu_);
  std::erase(watches_, watch);
}

}  // namespace quaylock::replica
