/*
 * Keeps a caller up to date with a key prefix through one long-lived coroutine on the etcd thread.
 * It reads, watches from the next revision, and after a break waits and resumes; the revision to
 * resume from carries the state between rounds.
 */
#include "replica/follow.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/log_failure.h"
#include "etcd/client.h"

namespace quaylock::replica {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{200};
constexpr std::chrono::milliseconds kLastBackoff{5000};

asio::awaitable<void> run(Channel& channel, std::string prefix, OnRead read, OnEvent changed) {
  etcd::Client& client = channel.client();
  std::chrono::milliseconds backoff = kFirstBackoff;
  int64_t from = 0;  // the revision to watch from; 0: read first
  asio::steady_timer pause(channel.executor());
  auto wait = [&]() -> asio::awaitable<void> {
    pause.expires_after(backoff);
    // as_tuple turns a timer error into a value, so a canceled wait does not throw out of the
    // loop.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // The waits run 200, 400, 800, 1600, 3200 and then 5000 ms, until a watch opens and resets
    // them.
    backoff = std::min(backoff * 2, kLastBackoff);
  };
  while (!channel.stopping()) {
    if (from == 0) {
      // Only the revision when nothing is to be read.
      Result<etcd::RangeResult> now = co_await client.range(prefix, true, read ? 0 : 1);
      if (!now) {
        co_await wait();
        continue;
      }
      if (read) read(*now);
      // A read at revision 41 is followed by a watch from 42, so no change falls between them.
      // After a compaction the read callback is called again with the keys as they then stand.
      from = now->revision + 1;
    }
    Result<std::unique_ptr<etcd::Watch>> watch = co_await client.watch(prefix, true, from);
    if (!watch) {
      co_await wait();
      continue;
    }
    channel.track(watch->get());
    backoff = kFirstBackoff;
    while (true) {
      Result<etcd::WatchBatch> batch = co_await (*watch)->next();
      if (!batch) break;
      for (const etcd::Event& event : batch->events) {
        changed(event);
        // Moves past each event handled, so a resumed watch does not deliver it again.
        from = std::max(from, event.kv.mod_revision + 1);
      }
    }
    // Compacted past what was missed: read afresh; else carry on from there.
    if ((*watch)->compactRevision() != 0) from = 0;
    // Must come before the watch is destroyed at the end of this round, or stop() could cancel
    // through a dangling pointer.
    channel.untrack(watch->get());
    if (!channel.stopping()) co_await wait();
  }
}

}  // namespace

void follow(Channel& channel, std::string prefix, OnRead read, OnEvent changed) {
  // The prefix is copied, not moved, because the failure text beside it reads it too and arguments
  // have no fixed order of evaluation.
  asio::co_spawn(channel.executor(), run(channel, prefix, std::move(read), std::move(changed)),
                 base::logFailure("etcd: following " + prefix));
}

std::optional<std::string_view> under(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  // The result points into the key's own storage; a key equal to the prefix gives an empty view,
  // not nullopt.
  return key.substr(prefix.size());
}

}  // namespace quaylock::replica
