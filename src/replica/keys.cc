/*
 * Keeps the API keys in etcd and a copy of them in memory, held_, from which an immutable list is
 * built and published in slot_ for readers. A write goes from a public method to its coroutine on
 * the channel's executor and from there to etcd. Changes come back through follow(): read()
 * replaces the whole copy from a listing, changed() applies one event to it. mu_ guards held_ and
 * is held while a list is published, but not while a coroutine waits for etcd.
 */
#include "replica/keys.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/offload.h"
#include "etcd/client.h"
#include "replica/follow.h"

namespace quaylock::replica {
namespace asio = boost::asio;

Keys::Keys(Channel& channel) : channel_(channel), prefix_(channel.prefix() + "keys/") {}

void Keys::start() {
  follow(
      channel_, prefix_, [this](const etcd::RangeResult& r) { read(r); },
      [this](const etcd::Event& e) { changed(e); });
}

asio::awaitable<Result<bool>> Keys::add(accounts::ApiKey key) {
  Result<bool> added = co_await awaitOn(channel_.executor(), addHere(std::move(key)));
  co_return added;
}

asio::awaitable<Result<bool>> Keys::revoke(std::string name) {
  Result<bool> revoked = co_await awaitOn(channel_.executor(), revokeHere(std::move(name)));
  co_return revoked;
}

void Keys::writeUse(std::string name, Time now) {
  channel_.detach(health_, useHere(std::move(name), now));
}

asio::awaitable<Result<bool>> Keys::addHere(accounts::ApiKey key) {
  const std::string at = prefix_ + key.name;
  etcd::Txn txn;
  txn.compare.push_back(etcd::Compare::absent(at));
  txn.success.push_back(etcd::Op::put(at, accounts::encodeKey(key)));
  Result<etcd::TxnResult> done = co_await channel_.client().txn(std::move(txn));
  if (!done) co_return std::unexpected(done.error());
  // Known here at once; the watch brings it to the others.
  if (done->succeeded) put(key.name, &key);
  co_return done->succeeded;
}

asio::awaitable<Result<bool>> Keys::revokeHere(std::string name) {
  Result<etcd::DeleteResult> gone = co_await channel_.client().deleteRange(prefix_ + name);
  if (!gone) co_return std::unexpected(gone.error());
  // Done even when etcd had nothing under the name, so a stale copy goes too. A delete event that
  // follows finds nothing left to erase.
  put(name, nullptr);
  co_return gone->deleted > 0;
}

// Writes back the whole record with a new last_used, made from a copy of the one held. held_ is
// not touched here: the new time reaches it when the put comes back through changed().
asio::awaitable<void> Keys::useHere(std::string name, Time now) {
  std::optional<accounts::ApiKey> key;
  {
    // The block ends the lock before the coroutine suspends on etcd.
    base::MutexLock lock(mu_);
    if (auto it = held_.find(name); it != held_.end()) key = it->second;
  }
  if (!key) co_return;
  key->last_used = now;
  key->last_used.nanos = 0;
  const std::string at = prefix_ + name;
  etcd::Txn txn;
  // Only while it exists: a key revoked meanwhile stays revoked.
  txn.compare.push_back(
      {at, etcd::Compare::Target::kVersion, etcd::Compare::Relation::kGreater, 0});
  txn.success.push_back(etcd::Op::put(at, accounts::encodeKey(*key)));
  Result<etcd::TxnResult> done = co_await channel_.client().txn(std::move(txn));
  health_.report(done ? Status() : Status(std::unexpected(done.error())));
}

// A key missing from the listing, or whose value is refused, is gone from held_ afterwards, as the
// map is replaced and not merged.
void Keys::read(const etcd::RangeResult& read) {
  std::map<std::string, accounts::ApiKey> all;
  for (const etcd::KeyValue& kv : read.kvs) {
    std::optional<std::string_view> name = under(kv.key, prefix_);
    if (!name) continue;
    Result<accounts::ApiKey> key = accounts::parseKey(kv.value);
    if (!key || key->name != *name) {
      log::line("API key " + kv.key + " in etcd is not used: " +
                (key ? std::string("its name differs") : key.error().message));
      continue;
    }
    all.emplace(key->name, std::move(*key));
  }
  accounts::KeyList list;
  base::MutexLock lock(mu_);
  held_ = std::move(all);
  for (const auto& [name, key] : held_) list.push_back(key);
  slot_.store(std::make_shared<const accounts::KeyList>(std::move(list)));
}

void Keys::changed(const etcd::Event& event) {
  std::optional<std::string_view> name = under(event.kv.key, prefix_);
  if (!name) return;
  if (event.type == etcd::Event::Type::kDelete) {
    put(std::string(*name), nullptr);
    return;
  }
  Result<accounts::ApiKey> key = accounts::parseKey(event.kv.value);
  if (!key || key->name != *name) {
    log::line("API key " + event.kv.key + " in etcd is not used: " +
              (key ? std::string("its name differs") : key.error().message));
    // A value that cannot be used also ends the use of the key held so far under that name.
    put(std::string(*name), nullptr);
    return;
  }
  put(key->name, &*key);
}

void Keys::put(const std::string& name, const accounts::ApiKey* key) {
  accounts::KeyList list;
  base::MutexLock lock(mu_);
  if (key == nullptr) {
    held_.erase(name);
  } else {
    held_.insert_or_assign(name, *key);
  }
  for (const auto& [n, k] : held_) list.push_back(k);
  // Stored before mu_ is released: otherwise two callers could publish in the reverse order of
  // their changes, and a key just removed would show again.
  slot_.store(std::make_shared<const accounts::KeyList>(std::move(list)));
}

}  // namespace quaylock::replica
