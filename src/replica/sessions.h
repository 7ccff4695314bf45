// The console's sessions, shared through etcd by every instance: each is
// kept under sessions/<SHA-256 of its identifier, hex> (the key the
// SessionStore holds it under), its value a session_value.h, with a lease
// of the session's lifetime that is renewed as it is used. Every instance
// follows sessions/ and adopts what the others made or ended into its own
// SessionStore, so that the console gate stays a memory lookup; when etcd
// cannot be reached, sessions are kept on this instance only.
//
// Thread safety: save() and erase() may be called from any thread and
// return at once; the awaitables may be awaited on any executor and run
// their etcd calls on the etcd thread. What is followed reaches the
// SessionStore from the etcd thread.
#ifndef QUAYLOCK_REPLICA_SESSIONS_H_
#define QUAYLOCK_REPLICA_SESSIONS_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "admin/sessions.h"
#include "base/error.h"
#include "etcd/types.h"
#include "replica/channel.h"

namespace quaylock::replica {

// How long a sign-in waits for etcd to store its session before it fails,
// so that it is answered within a second: an etcd that cannot answer in
// this time is as good as away for it.
inline constexpr std::chrono::milliseconds kSigninWait{900};

class Sessions final : public admin::SessionReplica {
 public:
  // `channel` and `store` must outlive the work started here.
  Sessions(Channel& channel, admin::SessionStore& store);

  // Starts following the sessions of every instance.
  void start();

  // admin::SessionReplica
  void save(const std::string& key, const admin::SessionInfo& info) override;
  boost::asio::awaitable<Status> saveNow(std::string key, admin::SessionInfo info) override;
  void erase(const std::string& key) override;
  boost::asio::awaitable<void> eraseNow(std::string key) override;
  boost::asio::awaitable<std::optional<admin::SessionInfo>> find(std::string key) override;

 private:
  boost::asio::awaitable<void> saveSession(std::string key, admin::SessionInfo info);
  // The same, answering the outcome; a `timeout` above 0 bounds every call
  // together, instead of the client's bound for each.
  boost::asio::awaitable<Status> storeSession(std::string key, admin::SessionInfo info,
                                              std::chrono::milliseconds timeout);
  boost::asio::awaitable<void> eraseSession(std::string key);
  boost::asio::awaitable<Result<etcd::RangeResult>> readSession(std::string key);

  void read(const etcd::RangeResult& read);
  void changed(const etcd::Event& event);

  Channel& channel_;
  admin::SessionStore& store_;
  const std::string prefix_;  // of the sessions' keys
  WriteHealth health_{"sessions", "sessions are kept on this instance only"};
};

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_SESSIONS_H_
