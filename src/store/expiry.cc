/*
 * Sweeps expired allow entries from a draft's rules, then from its two settings lists, and returns
 * what it removed. Each list is first checked through read-only access; edit() or editSettings()
 * is called only once something has expired, so a sweep that finds nothing leaves the draft
 * unedited. take() then does the removal.
 */
#include "store/expiry.h"

#include <algorithm>
#include <string_view>

namespace quaylock::store {
namespace {

// Moves the expired entries of `entries` to `out`.
void take(AllowEntries* entries, Time now, const std::string& proxy, std::string_view list,
          std::vector<ExpiredEntry>* out) {
  // Stable, so the entries that stay and those reported both keep their listed order.
  auto gone = std::stable_partition(entries->begin(), entries->end(),
                                    [&](const AllowEntry& e) { return !e.expiredBy(now); });
  for (auto it = gone; it != entries->end(); ++it) {
    out->push_back({proxy, std::string(list), *it});
  }
  entries->erase(gone, entries->end());
}

}  // namespace

std::vector<ExpiredEntry> removeExpired(Draft& draft, Time now, size_t most_rules, bool* more) {
  std::vector<ExpiredEntry> out;
  size_t rules = 0;
  if (more != nullptr) *more = false;
  for (const auto& [name, compiled] : draft.base().rules()) {
    if (!compiled || !compiled->dynamic()) continue;
    const ProxyRule* rule = draft.find(name);
    if (rule == nullptr || std::none_of(rule->ips.begin(), rule->ips.end(),
                                        [&](const AllowEntry& e) { return e.expiredBy(now); })) {
      continue;
    }
    // Tested only after an expired entry was found: with most_rules 2 and exactly two such rules,
    // *more stays false.
    if (rules == most_rules) {
      if (more != nullptr) *more = true;
      break;
    }
    ++rules;
    take(&draft.edit(name)->ips, now, name, "ips", &out);
  }
  for (auto [list, name] : {std::pair{&Settings::admin_ips, "adminIPs"},
                            std::pair{&Settings::trusted_proxies, "trustedProxies"}}) {
    // The settings do not count against most_rules and are swept even after the break above.
    const AllowEntries& entries = draft.settings().*list;
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const AllowEntry& e) { return e.expiredBy(now); })) {
      take(&(draft.editSettings().*list), now, "", name, &out);
    }
  }
  return out;
}

}  // namespace quaylock::store
