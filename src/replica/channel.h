// What the replicas of one instance share on their way to etcd: the client
// and the thread its calls run on, the prefix their keys sit under, the
// random name of this instance in those keys, and one bound on the writes
// waiting for etcd. Several instances sharing one etcd keep there, beside
// the policy, the console's sessions (sessions.h), the failed sign-ins
// counted by the sign-in regulation (signin.h) and the audit trail
// (audit.h):
//
//   <prefix>sessions/<SHA-256 of the session identifier, hex>
//   <prefix>signin/<SHA-256 of the counted key, hex>/<instance>-<n>
//   <prefix>signin/<SHA-256 of the counted key, hex>/reset-<instance>-<n>
//   <prefix>audit/<UTC microseconds, 20 digits>-<instance>-<n>
//   <prefix>totp/<account>/<time step>                 (totp_steps.h)
//   <prefix>keys/<key name>                            (keys.h)
//   <prefix>requests/secret, requests/<id>             (requests.h)
//
// Writes run on the etcd thread and are never waited for by a request;
// when etcd cannot be reached they fail, one log line says so (see
// WriteHealth), and the instance goes on with what it holds itself.
//
// Thread safety: every member may be called from any thread, but the
// client only from the etcd thread, where the work detach() starts runs.
#ifndef QUAYLOCK_REPLICA_CHANNEL_H_
#define QUAYLOCK_REPLICA_CHANNEL_H_

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "etcd/client.h"

namespace quaylock::replica {

// Work started and not yet done, of all replicas together; beyond it (etcd
// slow or away and requests pouring in) writes are dropped, not queued.
inline constexpr size_t kMaxPending = 4096;

// One log line when a replica's writes start failing, one when they work
// again.
class WriteHealth {
 public:
  // `what` names the replica in the lines; `fallback` says what this
  // instance does without it.
  WriteHealth(std::string what, std::string fallback)
      : what_(std::move(what)), fallback_(std::move(fallback)) {}

  // The outcome of a write: a failure is told when it is the first since
  // writes worked, a success when it ends a run of failures.
  void report(const Status& status);

 private:
  const std::string what_;
  const std::string fallback_;
  std::atomic<bool> failing_{false};
};

class Channel {
 public:
  // Calls run on `executor` (the etcd thread) through `client`; both must
  // outlive the work started here: stop the thread first. `prefix` begins
  // and ends with "/".
  Channel(etcd::Client& client, boost::asio::any_io_executor executor, std::string prefix);

  etcd::Client& client() { return client_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::string& prefix() const { return prefix_; }
  // Random; names this instance's keys.
  const std::string& instance() const { return instance_; }
  // Numbers this instance's keys: one count for every replica.
  uint64_t nextNumber() { return next_.fetch_add(1); }

  // Starts `work` on the etcd thread unless too much is waiting already
  // (then tells `health` and drops it).
  void detach(WriteHealth& health, boost::asio::awaitable<void> work);

  // Ends the watches (and keeps new ones from lasting); the thread's stop
  // ends the rest.
  void stop();
  bool stopping() const { return stopping_.load(); }

  // A watch under way, for stop() to end; canceled at once when stop()
  // came first. untrack() before the watch goes.
  void track(etcd::Watch* watch);
  void untrack(etcd::Watch* watch);

 private:
  etcd::Client& client_;
  const boost::asio::any_io_executor executor_;
  const std::string prefix_;
  const std::string instance_;
  std::atomic<uint64_t> next_{0};
  std::atomic<size_t> pending_{0};
  std::atomic<bool> stopping_{false};
  base::Mutex mu_;
  std::vector<etcd::Watch*> watches_ GUARDED_BY(mu_);
};

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_CHANNEL_H_
