// Keeps the compiled snapshot in step with what changes without anyone
// changing it: the time, against which entries expire, and DNS answers, which
// name entries stand for. On a thread of its own:
// - after each new snapshot, hands the resolver the DNS names its entries
//   hold;
// - after each new DNS answer, has the store compile the names again;
// - at the soonest expiry, has the store compile expired entries out (at
//   once, in memory: the entry stops matching even when the documents cannot
//   be written) and then sweeps them from the documents, with an audit line;
//   a sweep that fails is tried again a few seconds later.
#ifndef QUAYLOCK_DYNAMIC_DYNAMIC_ENTRIES_H_
#define QUAYLOCK_DYNAMIC_DYNAMIC_ENTRIES_H_

#include <memory>

#include "audit/appender.h"
#include "base/error.h"
#include "dns/resolver.h"
#include "store/store.h"

namespace quaylock::dynamic {

class DynamicEntries {
 public:
  // Starts the resolver and the thread; fails when the resolver cannot
  // start. Call after the store is loaded and before serving.
  static Result<std::unique_ptr<DynamicEntries>> start(store::Store& store, audit::AuditLog* audit,
                                                       dns::Resolver::Options options);
  // Stops both; nothing calls the store afterwards.
  ~DynamicEntries();
  DynamicEntries(const DynamicEntries&) = delete;
  DynamicEntries& operator=(const DynamicEntries&) = delete;

  class Impl;

 private:
  explicit DynamicEntries(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quaylock::dynamic

#endif  // QUAYLOCK_DYNAMIC_DYNAMIC_ENTRIES_H_
