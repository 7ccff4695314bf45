// The policy and the settings kept in etcd, so that several instances
// enforce one policy. Each document is one key under ETCD_PREFIX holding,
// byte for byte, the JSON its file would hold: "<prefix>policy" and
// "<prefix>settings".
//
// Reads never wait on the network: a watch over the prefix, on the etcd
// thread, keeps the last value of both keys, and tells the store (through
// its reload path) when one changed. A write is a compare-and-swap on the
// mod_revision of the value the store last read or wrote; when another
// writer was first, nothing is written, the document reports a conflict
// and holds the winner's value, and the store makes its change again on it.
// When etcd cannot be reached, what is in force stays, writes are refused
// ("policy store unavailable: ..."), and the watch reads the keys again and
// carries on once it can.
//
// A member can also fall silent without closing the stream (a stopped
// process, packets dropped): about every second the watch's member is asked
// for the keys' revisions. When it does not answer in time, or a key
// changed at a revision the watch has not brought by the next probe, the
// policy may be stale: the watch moves to another member, reading the keys
// again first, and the policy counts as current once it watches again.
#ifndef QUAYLOCK_STORE_ETCD_DOCUMENTS_H_
#define QUAYLOCK_STORE_ETCD_DOCUMENTS_H_

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "etcd/connection.h"
#include "etcd/types.h"
#include "store/backend.h"
#include "store/metrics.h"

namespace quaylock::store {

// The key of each document under the prefix.
inline constexpr std::array<std::string_view, 2> kEtcdKeyNames = {"policy", "settings"};
// "<prefix>layout" names how the policy is kept under the prefix. This
// version keeps it as layout "1" (the whole policy in one key) and writes
// no layout key; one that holds any other layout stops the start: another
// version keeps the policy elsewhere under the prefix, and reading the
// policy key alone could put in force a policy without its rules.
inline constexpr std::string_view kLayoutKeyName = "layout";
inline constexpr std::string_view kLayout = "1";

// What is known of one key: its value, and the revision it was last
// changed at (or, when it does not exist, the revision it was seen missing
// at). Revisions only grow, so a later one is newer.
struct EtcdKeyState {
  bool exists = false;
  int64_t revision = 0;
  std::string value;
};

class EtcdDocuments {
 public:
  // Sends nothing yet. `prefix` begins and ends with "/".
  EtcdDocuments(etcd::Connection& connection, std::string prefix);
  ~EtcdDocuments();
  EtcdDocuments(const EtcdDocuments&) = delete;
  EtcdDocuments& operator=(const EtcdDocuments&) = delete;

  // Reads both keys before the store loads; a layout key naming another
  // layout than kLayout fails the open, naming it. When neither exists, the files
  // at the two paths (those that exist) are imported once: created only if
  // both keys are still absent, so that of several instances starting
  // together one imports; each import is logged. A file that cannot be
  // used fails like a bad file at start ("parse <path>: ..."), and so does
  // etcd out of reach ("policy store unavailable: <cause>").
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

  const std::string& key(DocumentKind kind) const { return keys_[static_cast<size_t>(kind)]; }
  std::string layoutKey() const { return prefix_ + std::string(kLayoutKeyName); }
  etcd::Connection& connection() { return connection_; }

  // Since when the policy in force may not be the stored one: a probe of
  // the watch's member failed or found the watch behind, or the keys could
  // not be read again. None while the watch is known to be current. Safe
  // from any thread.
  std::optional<Time> staleSince() const;
  // Whether it may have been stale for longer than `bound`; takes no lock,
  // for decisions.
  bool staleLongerThan(std::chrono::seconds bound) const;

  // The last known state of a key.
  EtcdKeyState latest(DocumentKind kind) const;
  // Its revision and whether it exists, without copying its value.
  int64_t latestRevision(DocumentKind kind, bool* exists) const;
  // Takes `state` as the key's when it is newer than what is known;
  // answers whether it was.
  bool offer(DocumentKind kind, EtcdKeyState state);

 private:
  struct Notifier;
  struct Probing;

  // Reads both keys (on the etcd thread), offering what it finds; answers
  // the revision of the first read, from which a watch misses nothing.
  boost::asio::awaitable<Result<int64_t>> readKeys();
  boost::asio::awaitable<void> follow(int64_t from);
  // Asks the watch's member for the keys' revisions until the watch ends;
  // ends the watch when the member is silent.
  boost::asio::awaitable<void> probe(std::shared_ptr<Probing> probing);
  // Stale since `since` (when it is not already), logged once.
  void markStale(const std::string& cause, Time since);
  void markCurrent(const std::string& member);
  void notify();
  // Fails when the layout key names a layout this version does not know.
  Status knownLayout() const;
  void setUnavailable(std::string cause);

  etcd::Connection& connection_;
  const std::string prefix_;
  const std::array<std::string, 2> keys_;
  int64_t watch_from_ = 0;  // set by open()
  std::shared_ptr<Notifier> notifier_;
  mutable std::mutex mu_;
  std::array<EtcdKeyState, 2> latest_;  // guarded by mu_
  std::string unavailable_;             // guarded by mu_
  std::optional<Time> stale_since_;     // guarded by mu_
  // The same on the steady clock (its ticks; 0: current), for decisions.
  std::atomic<int64_t> stale_since_steady_{0};
  std::optional<std::string> layout_;  // guarded by mu_; as last read
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_ETCD_DOCUMENTS_H_
