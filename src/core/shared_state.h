// What several instances sharing one etcd keep there besides the policy:
// the console's sessions, the failed sign-ins counted by the sign-in
// regulation, and the audit trail. Keys under the prefix:
//
//   sessions/<SHA-256 of the session identifier, hex>
//       {"role":"admin"|"token","proxy":…,"tokenSHA256":…,"expires":<unix s>}
//       with a lease of the session's lifetime, renewed as it is used;
//   signin/<SHA-256 of the counted key, hex>/<instance>-<n>
//       one key per failure (its value the counted key, "addr 203.0.113.7"
//       or "user bob"), and .../reset-<instance>-<n> for a success, each
//       with a lease of the regulation window;
//   audit/<UTC microseconds, 20 digits>-<instance>-<n>
//       one audit line each, the oldest beyond the history bound deleted by
//       the writer.
//
// Every instance follows sessions/ and signin/ with a watch on the etcd
// thread and feeds what the others did into its own SessionStore and
// SigninRegulator, so that the console gate and the sign-in check stay
// memory lookups. Writes run on the etcd thread and are never waited for by
// a request (save, erase, failures, audit lines); when etcd cannot be
// reached they fail, one log line says so, and the instance goes on with
// what it holds itself.
#ifndef QUAYLOCK_CORE_SHARED_STATE_H_
#define QUAYLOCK_CORE_SHARED_STATE_H_

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/audit.h"
#include "admin/sessions.h"
#include "base/error.h"
#include "etcd/client.h"
#include "etcd/types.h"
#include "throttle/signin_regulator.h"

namespace quaylock::core {

inline constexpr size_t kAuditHistory = 10'000;

// The value of a session's key, and back (nullopt: not one). Expiries are
// wall-clock seconds there and steady-clock times here.
std::string sessionValue(const admin::SessionInfo& info);
std::optional<admin::SessionInfo> parseSessionValue(std::string_view value, int64_t lease);

// An audit line's key under `prefix`: sorts by time, then by writer.
std::string auditKey(std::string_view prefix, Time t, std::string_view instance, uint64_t n);

// The keys to delete so that at most `keep` are left, of `count` in all
// whose oldest (first in key order) are `oldest`: at most `batch` of them,
// so that one write does a bounded amount of trimming.
std::vector<std::string> keysToTrim(int64_t count, const std::vector<etcd::KeyValue>& oldest,
                                    size_t keep, size_t batch);

struct SharedStateOptions {
  std::string prefix;  // begins and ends with "/"
  std::chrono::seconds signin_window{std::chrono::minutes(5)};
  size_t audit_history = kAuditHistory;
};

class SharedState final : public admin::SessionReplica,
                          public throttle::FailureShare,
                          public admin::AuditReplica {
 public:
  // Calls run on `executor` (the etcd thread) through `client`; both must
  // outlive the work started here: stop the thread first.
  SharedState(etcd::Client& client, boost::asio::any_io_executor executor,
              SharedStateOptions options, admin::SessionStore& sessions,
              throttle::SigninRegulator& regulator);

  // Starts following the sessions and the failures of the others.
  void start();
  // Ends the watches; the thread's stop ends the rest.
  void stop();

  const std::string& instance() const { return instance_; }

  // admin::SessionReplica
  void save(const std::string& key, const admin::SessionInfo& info) override;
  boost::asio::awaitable<void> saveNow(std::string key, admin::SessionInfo info) override;
  void erase(const std::string& key) override;
  boost::asio::awaitable<void> eraseNow(std::string key) override;
  boost::asio::awaitable<std::optional<admin::SessionInfo>> find(std::string key) override;

  // throttle::FailureShare
  void failed(const std::string& record_key) override;
  void succeeded(const std::string& record_key) override;

  // admin::AuditReplica
  void append(std::string line, Time t) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> newest(size_t limit) override;

 private:
  enum class Area : uint8_t { kSessions, kSignin, kAudit };

  // Starts `work` on the etcd thread unless too much is waiting already.
  void detach(Area area, boost::asio::awaitable<void> work);
  // One line when an area's writes start failing, one when they work again.
  void report(Area area, const Status& status);

  boost::asio::awaitable<void> saveSession(std::string key, admin::SessionInfo info);
  boost::asio::awaitable<void> eraseSession(std::string key);
  boost::asio::awaitable<Result<etcd::RangeResult>> readSession(std::string key);
  boost::asio::awaitable<void> putFailure(std::string key, std::string record_key);
  // Queues an audit line and, unless a writer runs already, writes the
  // queue out one line at a time: lines written all at once could land out
  // of order, and the trim, which drops the first keys it finds, would then
  // keep an old line in place of a newer one.
  boost::asio::awaitable<void> queueLine(std::string key, std::string line);
  boost::asio::awaitable<void> putLine(std::string key, std::string line);
  boost::asio::awaitable<Result<etcd::RangeResult>> readNewest(size_t limit);

  // Reads the keys under `prefix` (handing them to `read`) and then hands
  // every change to `changed`, from the revision read on; reads again and
  // carries on by itself after a break (after a backoff while etcd is out
  // of reach).
  using OnRead = std::function<void(const etcd::RangeResult&)>;
  using OnEvent = std::function<void(const etcd::Event&)>;
  boost::asio::awaitable<void> follow(std::string prefix, OnRead read, OnEvent changed);

  void sessionChanged(const etcd::Event& event);
  void sessionsRead(const etcd::RangeResult& read);
  void signinChanged(const etcd::Event& event);

  std::string sessionsPrefix() const { return options_.prefix + "sessions/"; }
  std::string signinPrefix() const { return options_.prefix + "signin/"; }
  std::string auditPrefix() const { return options_.prefix + "audit/"; }

  etcd::Client& client_;
  boost::asio::any_io_executor executor_;
  const SharedStateOptions options_;
  admin::SessionStore& sessions_;
  throttle::SigninRegulator& regulator_;
  const std::string instance_;  // random, names this instance's keys
  std::atomic<uint64_t> next_{0};
  std::atomic<size_t> pending_{0};
  // Audit lines not yet written, and whether a writer runs (etcd thread only).
  std::deque<std::pair<std::string, std::string>> lines_;
  bool writing_lines_ = false;
  std::atomic<bool> stopping_{false};
  std::array<std::atomic<bool>, 3> failing_{};
  std::mutex mu_;
  std::vector<etcd::Watch*> watches_;  // guarded by mu_
};

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_SHARED_STATE_H_
