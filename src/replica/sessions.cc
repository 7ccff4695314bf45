/*
 * Copies console sessions between the local SessionStore and etcd. Saves and erases go out as
 * coroutines on the channel's executor, either detached or awaited by the caller, and report their
 * outcome to health_. What comes back through follow() is parsed and adopted into or dropped from
 * the store, while find() asks etcd directly for one session.
 */
#include "replica/sessions.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "base/offload.h"
#include "etcd/client.h"
#include "replica/follow.h"
#include "replica/session_value.h"

namespace quaylock::replica {
namespace asio = boost::asio;

Sessions::Sessions(Channel& channel, admin::SessionStore& store)
    : channel_(channel), store_(store), prefix_(channel.prefix() + "sessions/") {}

void Sessions::start() {
  follow(
      channel_, prefix_, [this](const etcd::RangeResult& r) { read(r); },
      [this](const etcd::Event& e) { changed(e); });
}

// Returns before anything is written. The coroutine takes its key and info by value, so it does
// not depend on the caller's objects.
void Sessions::save(const std::string& key, const admin::SessionInfo& info) {
  channel_.detach(health_, saveSession(prefix_ + key, info));
}

asio::awaitable<Status> Sessions::saveNow(std::string key, admin::SessionInfo info) {
  Status saved = co_await awaitOn(channel_.executor(),
                                  storeSession(prefix_ + key, std::move(info), kSigninWait));
  co_return saved;
}

void Sessions::erase(const std::string& key) {
  channel_.detach(health_, eraseSession(prefix_ + key));
}

// Drops the status, which storeSession() has already reported to health_; the empty timeout leaves
// each call to the client's own bound.
asio::awaitable<void> Sessions::saveSession(std::string key, admin::SessionInfo info) {
  co_await storeSession(std::move(key), std::move(info), {});
}

asio::awaitable<Status> Sessions::storeSession(std::string key, admin::SessionInfo info,
                                               std::chrono::milliseconds timeout) {
  etcd::Client& client = channel_.client();
  // Rounded up, so that a session with 0.2 s left asks for a lease of 1 s and not 0.
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(info.expires - admin::SessionClock::now());
  // Already expired: nothing is written, and the caller sees success.
  if (left.count() <= 0) co_return Status();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // What is left of `timeout` for the next call (0: the client's own bound).
  auto budget = [&]() -> std::chrono::milliseconds {
    if (timeout.count() <= 0) return timeout;
    // With a timeout of 900 ms, a renewal that took 300 leaves 600 for the put. Never below 1 ms,
    // because 0 would lift the shared limit.
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  int64_t lease = info.lease;
  if (lease != 0) {
    // Renewed to the length it was granted with: the session's lifetime.
    Result<etcd::Lease> renewed = co_await client.leaseKeepAlive(lease, budget());
    // The lease has ended in etcd or could not be renewed, so a new one is granted below.
    if (!renewed || renewed->ttl <= 0) lease = 0;
  }
  if (lease == 0) {
    Result<etcd::Lease> granted = co_await client.leaseGrant(left, budget());
    if (!granted) {
      Status failed = std::unexpected(granted.error());
      health_.report(failed);
      co_return failed;
    }
    lease = granted->id;
  }
  // Written after a plain renewal too, since the value carries the expiry. A new lease id is not
  // returned to the caller: it reaches the store with the put's event.
  Result<int64_t> put = co_await client.put(key, sessionValue(info), lease, budget());
  Status stored = put ? Status() : Status(std::unexpected(put.error()));
  health_.report(stored);
  co_return stored;
}

asio::awaitable<void> Sessions::eraseNow(std::string key) {
  co_await awaitOn(channel_.executor(), eraseSession(prefix_ + key));
}

asio::awaitable<void> Sessions::eraseSession(std::string key) {
  Result<etcd::DeleteResult> gone = co_await channel_.client().deleteRange(key);
  health_.report(gone ? Status() : Status(std::unexpected(gone.error())));
}

asio::awaitable<Result<etcd::RangeResult>> Sessions::readSession(std::string key) {
  co_return co_await channel_.client().range(std::move(key));
}

// A failed read, a missing key and an unreadable value all give nullopt. The session found is
// returned but not adopted into the store here.
asio::awaitable<std::optional<admin::SessionInfo>> Sessions::find(std::string key) {
  Result<etcd::RangeResult> read =
      co_await awaitOn(channel_.executor(), readSession(prefix_ + key));
  if (!read || read->kvs.empty()) co_return std::nullopt;
  co_return parseSessionValue(read->kvs.front().value, read->kvs.front().lease);
}

// keepOnly() comes last, with the names just adopted. A session whose value cannot be read is not
// among them, the same as one missing from etcd.
void Sessions::read(const etcd::RangeResult& read) {
  std::set<std::string> keys;
  for (const etcd::KeyValue& kv : read.kvs) {
    std::optional<std::string_view> name = under(kv.key, prefix_);
    if (!name) continue;
    if (std::optional<admin::SessionInfo> info = parseSessionValue(kv.value, kv.lease)) {
      store_.adopt(std::string(*name), *info);
      keys.emplace(*name);
    }
  }
  store_.keepOnly(keys);
}

// A put that cannot be read is ignored here and leaves the store as it is, unlike in read().
void Sessions::changed(const etcd::Event& event) {
  std::optional<std::string_view> name = under(event.kv.key, prefix_);
  if (!name) return;
  if (event.type == etcd::Event::Type::kDelete) {
    store_.drop(std::string(*name));
  } else if (std::optional<admin::SessionInfo> info =
                 parseSessionValue(event.kv.value, event.kv.lease)) {
    store_.adopt(std::string(*name), *info);
  }
}

}  // namespace quaylock::replica
