// Merging a submitted admin or trusted-proxy list into the list it replaces.
#ifndef QUAYLOCK_STORE_MERGE_H_
#define QUAYLOCK_STORE_MERGE_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "store/model.h"

namespace quaylock::store {

// Submitted order, trimmed texts once each, previous entries kept
// unchanged, new ones stamped with `now`, the expiry submitted with them and
// the label `locationForAdd` gives (it may wait on the network: call this
// outside Store::update). With `names`, a DNS name is a text that
// validates too (it gets no label). Fails with `admin IP "<text>": <why>`
// (the text quoted as base/quote.h does) at the first text that does not
// validate.
Result<AllowEntries> mergeAdminIPList(
    const AllowEntries& submitted, const AllowEntries& previous,
    const std::function<std::string(std::string_view)>& locationForAdd, Time now,
    bool names = false);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_MERGE_H_
