// Entries that carry an expiry leave the compiled snapshot at their expiry
// (see Dynamic in store/state.h); the sweep then removes them from what is stored, as a
// change like any other, so that files and listings stop showing them.
#ifndef QUAYLOCK_STORE_EXPIRY_H_
#define QUAYLOCK_STORE_EXPIRY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/model.h"
#include "store/state.h"

namespace quaylock::store {

struct ExpiredEntry {
  std::string proxy;  // empty: an entry of the settings
  std::string list;   // "ips", "adminIPs" or "trustedProxies"
  AllowEntry entry;
};

// Removes from the draft every entry whose expiry is `now` or earlier, and
// answers them, rules in name order before the settings. With `most_rules`,
// from that many rules at most (a shared store writes a bounded number of
// keys in one change), setting *more when others are left for another
// change.
std::vector<ExpiredEntry> removeExpired(Draft& draft, Time now, size_t most_rules = SIZE_MAX,
                                        bool* more = nullptr);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_EXPIRY_H_
