/*
 * Linear scans of an allowlist by exact text; erasing shifts later entries, so references into the
 * list may go stale.
 */
#include "store/entries.h"

#include <algorithm>
#include <vector>

namespace quaylock::store {

bool hasEntry(const AllowEntries& entries, std::string_view ip) {
  return std::ranges::any_of(entries, [&](const AllowEntry& e) { return e.ip == ip; });
}

size_t eraseEntries(AllowEntries* entries, std::string_view ip) {
  return std::erase_if(*entries, [&](const AllowEntry& e) { return e.ip == ip; });
}

}  // namespace quaylock::store
