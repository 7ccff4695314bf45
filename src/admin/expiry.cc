/*
 * Removes expired entries from the policy in one store update, then writes one audit record for
 * each entry removed. The records come after the update has succeeded, so a failed write returns
 * its error and leaves no trace of removals that did not happen.
 */
#include "admin/expiry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "store/expiry.h"

namespace quaylock::admin {

Status sweepExpired(store::Store& store, AuditLog* audit) {
  std::vector<store::ExpiredEntry> removed;
  // The list is assigned, not appended to, so it holds the result of one run of the edit.
  store::StoreStatus stored = store.update(
      [&](store::PolicyDraft& draft) { removed = store::removeExpired(draft, store.now()); });
  if (!stored) return std::unexpected(stored.error().toError());
  for (const store::ExpiredEntry& e : removed) {
    boost::json::object before;
    before["ip"] = e.entry.ip;
    before["expiresAt"] = formatRFC3339(e.entry.expires_at);
    // An entry that belongs to no rule is identified in its record by its list instead.
    if (e.proxy.empty()) before["list"] = e.list;
    recordChange(audit, {.actor = "expiry",
                         .action = std::string(action::kIPExpire),
                         .proxy = e.proxy,
                         .before = boost::json::value(std::move(before))});
  }
  return {};
}

}  // namespace quaylock::admin
