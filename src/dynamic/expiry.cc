/*
 * Removes expired entries from the store in batches, and writes an audit record for each entry
 * once its batch has been stored.
 */
#include "dynamic/expiry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "store/expiry.h"

namespace quaylock::dynamic {

namespace {

void recordExpired(audit::AuditLog* audit, const std::vector<store::ExpiredEntry>& removed) {
  for (const store::ExpiredEntry& e : removed) {
    boost::json::object before;
    before["ip"] = e.entry.ip;
    before["expiresAt"] = formatRFC3339(e.entry.expires_at);
    if (e.proxy.empty()) before["list"] = e.list;
    audit::recordChange(audit, {.actor = "expiry",
                                .action = std::string(audit::action::kIPExpire),
                                .proxy = e.proxy,
                                .before = boost::json::value(std::move(before))});
  }
}

// Rules swept in one change: a shared store writes at most 128 keys in one.
constexpr size_t kRulesPerChange = 100;

}  // namespace

Status sweepExpired(store::Store& store, audit::AuditLog* audit) {
  for (bool more = true; more;) {
    std::vector<store::ExpiredEntry> removed;
    store::StoreStatus stored = store.update([&](store::Draft& draft) {
      // Assigned, not appended, so removed holds what the last run of this change took out; more,
      // set by the same call, decides whether another batch follows.
      removed = store::removeExpired(draft, store.now(), kRulesPerChange, &more);
    });
    // Batches stored before a failure stay removed and have their audit records already; the
    // failed one gets none.
    if (!stored) return std::unexpected(stored.error().toError());
    recordExpired(audit, removed);
  }
  return {};
}

}  // namespace quaylock::dynamic
