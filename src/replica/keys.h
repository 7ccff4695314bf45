// The API keys, shared through etcd by every instance: each key is kept as
//
//   keys/<name>
//
// its value the key's record (accounts/api_keys.h: the secret's SHA-256,
// never the secret). Every instance follows keys/ and answers from what it
// holds, so that a request with a key stays a memory lookup. A key is made
// only where the name is free, its last use is written only while the key
// exists (a revoked key is never written back), and a revoke deletes it.
//
// Thread safety: every member may be called from any thread; the etcd calls
// run on the etcd thread.
#ifndef QUAYLOCK_REPLICA_KEYS_H_
#define QUAYLOCK_REPLICA_KEYS_H_

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>

#include "accounts/api_keys.h"
#include "admin/api_keys.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/shared_slot.h"
#include "etcd/types.h"
#include "replica/channel.h"

namespace quaylock::replica {

class Keys final : public admin::KeyBook {
 public:
  // `channel` must outlive the work started here.
  explicit Keys(Channel& channel);

  // Starts following the keys of every instance.
  void start();

  // admin::KeyBook
  accounts::KeysSnapshot keys() const override { return slot_.load(); }
  boost::asio::awaitable<Result<bool>> add(accounts::ApiKey key) override;
  boost::asio::awaitable<Result<bool>> revoke(std::string name) override;

 protected:
  void writeUse(std::string name, Time now) override;

 private:
  boost::asio::awaitable<Result<bool>> addHere(accounts::ApiKey key);
  boost::asio::awaitable<Result<bool>> revokeHere(std::string name);
  boost::asio::awaitable<void> useHere(std::string name, Time now);

  void read(const etcd::RangeResult& read);
  void changed(const etcd::Event& event);
  // Sets (or with nullptr removes) a key and publishes the keys.
  void put(const std::string& name, const accounts::ApiKey* key);

  Channel& channel_;
  const std::string prefix_;  // of the keys' keys
  WriteHealth health_{"API keys", "a key's last use is not recorded"};
  SharedSlot<const accounts::KeyList> slot_{std::make_shared<const accounts::KeyList>()};
  base::Mutex mu_;
  std::map<std::string, accounts::ApiKey> held_ GUARDED_BY(mu_);
};

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_KEYS_H_
