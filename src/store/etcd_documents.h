// The policy and the settings kept in etcd, so that several instances
// enforce one policy. Under ETCD_PREFIX, layout 2:
//   <prefix>layout          "2"
//   <prefix>settings        the settings file's JSON, byte for byte
//   <prefix>rules/<name>    one rule each, as the policy file holds it under
//                           its name (the name escaped: escapeRuleName)
//   <prefix>policy          a marker that is not JSON, so that a version
//                           that kept the whole policy in this key (layout
//                           1) refuses to start on the prefix, and one
//                           running keeps its last good policy
// A change writes only the keys it changes, in one transaction comparing
// each written key's revision: changes to different rules never conflict.
//
// Reads never wait on the network: a watch over the prefix, on the etcd
// thread, keeps the last value of every key, and tells the store (through
// its reload path) which rules changed. When another writer was first,
// nothing is written, the winner's values are taken, and the store makes
// its change again on them. When etcd cannot be reached, what is in force
// stays, writes are refused ("policy store unavailable: ..."), and the
// watch reads the keys again and carries on once it can.
//
// A member can also fall silent without closing the stream (a stopped
// process, packets dropped): about every second the watch's member is asked
// how many rules there are and how many changed since what the watch
// brought. When it does not answer in time, or the watch has not brought
// such a change by the next probe, the policy may be stale: the watch moves
// to another member, reading the keys again first, and the policy counts as
// current once it watches again.
#ifndef QUAYLOCK_STORE_ETCD_DOCUMENTS_H_
#define QUAYLOCK_STORE_ETCD_DOCUMENTS_H_

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "etcd/connection.h"
#include "etcd/types.h"
#include "store/backend.h"
#include "store/metrics.h"
#include "store/model.h"

namespace quaylock::store {

// "<prefix>layout" names how the policy is kept under the prefix. A prefix
// holding another layout stops the start: reading it as this one could put
// in force a policy without its rules.
inline constexpr std::string_view kLayoutKeyName = "layout";
inline constexpr std::string_view kLayout = "2";
inline constexpr std::string_view kRulesDir = "rules/";
// The key layout 1 kept the whole policy in.
inline constexpr std::string_view kOldPolicyKeyName = "policy";
inline constexpr std::string_view kSettingsKeyName = "settings";
// Held by the one instance that migrates or imports, under a lease.
inline constexpr std::string_view kMigratingKeyName = "migrating";

// A rule's name as the last part of its key: bytes other than A-Z a-z 0-9
// . _ - as %XX (upper-case hex), so that every name has one key and the
// key gives the name back.
std::string escapeRuleName(std::string_view name);
std::optional<std::string> unescapeRuleName(std::string_view text);

// What is known of one key: its value, and the revision it was last
// changed at (or, when it does not exist, the revision it was seen missing
// at). Revisions only grow, so a later one is newer.
struct EtcdKeyState {
  bool exists = false;
  int64_t revision = 0;
  std::string value;
};

// What etcd takes; the operator's etcd settings, which the service cannot
// read from etcd.
struct EtcdLimits {
  // --max-request-bytes (etcd's default, 1.5 MiB).
  int64_t max_request_bytes = 1572864;
  // --max-txn-ops (etcd's default).
  int64_t max_txn_ops = 128;
};

// A change refused because a rule is larger than etcd takes: the last one,
// for /api/status.
struct TooLarge {
  std::string rule;  // its name; empty: the settings, or a change of several
  std::string what;  // "rule \"web\"", "the settings", "the change"
  int64_t bytes = 0;
  std::string message;  // as the change was refused
  Time at;
};

// How the prefix came to layout 2 at this start, when this instance did it.
struct Migration {
  std::string from;  // "layout 1", or the files imported
  size_t rules = 0;
};

class EtcdDocuments {
 public:
  // Sends nothing yet. `prefix` begins and ends with "/".
  EtcdDocuments(etcd::Connection& connection, std::string prefix, EtcdLimits limits = {});
  ~EtcdDocuments();
  EtcdDocuments(const EtcdDocuments&) = delete;
  EtcdDocuments& operator=(const EtcdDocuments&) = delete;

  // Brings the prefix to layout 2 and reads it before the store loads. A
  // layout key naming another layout fails the open, naming it. A prefix
  // of layout 1 is migrated; an empty one takes the files at the two paths
  // (those that exist). Of several instances starting together, one does
  // either, holding the migrating key, and the others wait for it; each is
  // logged. A file or key that cannot be used fails like a bad file at
  // start ("parse <path>: ..."), and so does etcd out of reach ("policy
  // store unavailable: <cause>").
  Status open(const std::string& policy_file, const std::string& settings_file);

  // The store's backend; this must outlive it.
  std::unique_ptr<Backend> backend();

  // After the store has loaded: follows every change made elsewhere from
  // the revision open() read, and calls `changed` on a blocking-work thread
  // when a key changed (Store::reload(false) puts it in force). Calls are
  // not queued up: one call sees every change made before it.
  void watch(std::function<void()> changed);
  // No call of `changed` starts afterwards; one under way is waited for.
  void stopWatching();

  // Why etcd cannot be reached now: the watch cannot be set up again, or a
  // read failed. Empty while it can. Safe from any thread.
  std::string unavailable() const;
  // The same with since when (the watch was lost) and the members tried.
  std::optional<Outage> outage() const;

  std::string ruleKey(std::string_view name) const {
    return prefix_ + std::string(kRulesDir) + escapeRuleName(name);
  }
  std::string rulesPrefix() const { return prefix_ + std::string(kRulesDir); }
  std::string settingsKey() const { return prefix_ + std::string(kSettingsKeyName); }
  std::string layoutKey() const { return prefix_ + std::string(kLayoutKeyName); }
  std::string oldPolicyKey() const { return prefix_ + std::string(kOldPolicyKeyName); }
  std::string migratingKey() const { return prefix_ + std::string(kMigratingKeyName); }
  const EtcdLimits& limits() const { return limits_; }
  etcd::Connection& connection() { return connection_; }

  // Since when the policy in force may not be the stored one: a probe of
  // the watch's member failed or found the watch behind, or the keys could
  // not be read again. None while the watch is known to be current. Safe
  // from any thread.
  std::optional<Time> staleSince() const;
  // Whether it may have been stale for longer than `bound`; takes no lock,
  // for decisions.
  bool staleLongerThan(std::chrono::seconds bound) const;

  // What this start migrated or imported; none when another instance did,
  // or the prefix was in layout 2 already.
  const std::optional<Migration>& migration() const { return migration_; }
  // The last change refused as too large; none since the start.
  std::optional<TooLarge> lastTooLarge() const;

  // For the backend (with the store's writer mutex held) and the watch.
  struct Known;
  // The settings key as last known.
  EtcdKeyState settings() const;
  int64_t settingsRevision(bool* exists) const;
  // Takes `state` for the settings key (or the named rule's) when it is
  // newer than what is known; answers whether it was. A rule offered
  // `quietly` (the backend's own write) is not reported changed.
  bool offerSettings(EtcdKeyState state);
  bool offerRule(const std::string& name, EtcdKeyState state, bool quietly);
  // The rules changed since the last call (every rule, with *whole, after
  // the keys were read again or when `all`), with their state.
  std::map<std::string, EtcdKeyState, std::less<>> takeChangedRules(bool all, bool* whole);
  // The revision the layout key was last changed at; 0 when it is gone or
  // names another layout (the policy in force is then kept).
  int64_t layoutRevision() const;
  void noteTooLarge(TooLarge refused);

 private:
  struct Notifier;
  struct Probing;
  struct Source;

  // Reads the rules, the settings and the layout (on the etcd thread) at
  // one revision, taking what it finds; answers that revision, from which
  // a watch misses nothing.
  boost::asio::awaitable<Result<int64_t>> readKeys();
  boost::asio::awaitable<void> follow(int64_t from);
  // Asks the watch's member how the rules stand until the watch ends; ends
  // the watch when the member is silent.
  boost::asio::awaitable<void> probe(std::shared_ptr<Probing> probing);
  // Writes `source` as layout 2 holding the migrating key. False: another
  // instance claimed the prefix first or changed it meanwhile.
  Result<bool> migrate(const Source& source);
  // Stale since `since` (when it is not already), logged once.
  void markStale(const std::string& cause, Time since);
  void markCurrent(const std::string& member);
  void notify();
  // Empty `cause`: available again. `since` is kept from the first failure.
  void setUnavailable(std::string cause, Time since = {});
  // Takes one event or read of a key under the prefix; answers whether
  // the policy changed.
  bool take(const etcd::KeyValue& kv, bool exists, int64_t revision);
  // Says that a key under the rules' prefix names no rule.
  void logOddKey(const std::string& key) const;

  etcd::Connection& connection_;
  const std::string prefix_;
  const EtcdLimits limits_;
  int64_t watch_from_ = 0;  // set by open()
  std::optional<Migration> migration_;
  std::shared_ptr<Notifier> notifier_;
  mutable base::Mutex mu_;
  std::unique_ptr<Known> known_ GUARDED_BY(mu_);
  std::string unavailable_ GUARDED_BY(mu_);
  Time unavailable_since_ GUARDED_BY(mu_);
  std::optional<Time> stale_since_ GUARDED_BY(mu_);
  std::optional<TooLarge> too_large_ GUARDED_BY(mu_);

  // The same on the steady clock (its ticks; 0: current), for decisions.
  std::atomic<int64_t> stale_since_steady_{0};
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_ETCD_DOCUMENTS_H_
