// Rules and address entries as the console sees them: the stored records,
// with labels looked up for entries that have none. They are written with
// store::writeRule and store::writeIPEntries in the console's form.
//
// Conversion reads a snapshot and looks up labels afterwards, so no lock or
// store state is held while the geolocation service is asked.
#ifndef QUAYLOCK_ADMIN_RULE_VIEW_H_
#define QUAYLOCK_ADMIN_RULE_VIEW_H_

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "geo/locator.h"
#include "store/model.h"

namespace quaylock::admin {

// The entries with their labels trimmed. An entry without a stored label
// that is a single address gets the label a lookup gives (unless GEO_DISABLE
// is "1"); the stored entry is not changed. With `failed`, the lookups of
// public addresses that failed are added to it.
boost::asio::awaitable<store::AllowEntries> consoleEntries(const Context& ctx,
                                                           geo::Locator& locator,
                                                           const store::AllowEntries& entries,
                                                           size_t* failed = nullptr);

// The rule with its entries as consoleEntries gives them and its countries
// normalised.
boost::asio::awaitable<store::ProxyRule> consoleRule(const Context& ctx, geo::Locator& locator,
                                                     const store::ProxyRule& rule,
                                                     size_t* failed = nullptr);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_RULE_VIEW_H_
