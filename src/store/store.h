// The policy store: the current policy snapshot, and its one writer at a
// time.
//
// Readers call snapshot() and keep what it answers for the whole request;
// they never wait for a writer or a save. Writers go through update(): the
// edit runs on a draft with the writer mutex held, so a test and the change
// it guards are one atomic step, and the new snapshot is published before
// the mutex is released. Saves (store/files.h) write a published snapshot,
// after update() has returned.
#ifndef QUAYLOCK_STORE_STORE_H_
#define QUAYLOCK_STORE_STORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/model.h"
#include "store/policy.h"

namespace quaylock::store {

class Store {
 public:
  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current policy.
  Snapshot snapshot() const;

  // Runs edit(PolicyDraft&) under the writer mutex and publishes the draft
  // when it changed; answers what the edit answers. The edit must not save
  // or wait on the network: every other writer waits for it.
  template <typename F>
  std::invoke_result_t<F, PolicyDraft&> update(F&& edit) {
    std::lock_guard lock(write_mu_);
    PolicyDraft draft(snapshot());
    if constexpr (std::is_void_v<std::invoke_result_t<F, PolicyDraft&>>) {
      std::forward<F>(edit)(draft);
      publish(std::move(draft));
    } else {
      auto result = std::forward<F>(edit)(draft);
      publish(std::move(draft));
      return result;
    }
  }

  // Replace the rules or the settings whole, as a load does. The rules are
  // migrated here, once.
  void replaceRules(RuleMap rules);
  void replaceSettings(Settings settings);

 private:
  void publish(PolicyDraft&& draft);

  // Swaps in a new snapshot; the old one is let go outside current_mu_.
  void setCurrent(Snapshot next);

  std::mutex write_mu_;
  // Each reading thread keeps the snapshot it saw last with its version and
  // takes it again, without any lock, for as long as version_ is unchanged.
  // Only the first read after a publish takes current_mu_, which is held
  // for nothing longer than a pointer copy, never while a snapshot is built
  // or saved. (libstdc++ 12's std::atomic<std::shared_ptr> would do too, but
  // its load() releases its lock bit with relaxed order: a data race that
  // ThreadSanitizer rightly reports.)
  mutable std::mutex current_mu_;
  Snapshot current_;                   // guarded by current_mu_
  std::atomic<uint64_t> version_ = 0;  // changes with current_, never reused
};

// Trims, upper-cases and keeps two-byte codes once each, in first-seen order.
std::vector<std::string> NormalizeCountryList(const std::vector<std::string>& texts);

// Brings the switches of a rule written before they existed to their current
// meaning.
void migrateRuleFlags(ProxyRule* rule);

// 48 lower-case hex characters from 24 secure random bytes. A failing random
// source ends the process: no token is ever made any other way.
std::string genToken();

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_STORE_H_
