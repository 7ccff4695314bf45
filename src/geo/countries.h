// The geolocation checks of an address about to be added to a rule: its
// country against the rule's list, and the label stored with it. The
// console's edits and the self-service endpoint share them (through
// store::addEntry); the decision compares codes with base/country.h.
#ifndef QUAYLOCK_GEO_COUNTRIES_H_
#define QUAYLOCK_GEO_COUNTRIES_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "geo/locator.h"

namespace quaylock::geo {

// Checks an address about to be added to a rule with these allowed
// countries (a normalised country list; empty allows everything): fails for
// a network, for a failed lookup ("geo check failed: ...") and for a country
// outside the list. With GEO_DISABLE=1 every single address passes without
// a lookup. The lookup, when one is needed, is awaited.
boost::asio::awaitable<Status> validateIPAgainstCountries(const Context& ctx, Locator& locator,
                                                          std::string_view ip,
                                                          const std::vector<std::string>& allowed);

// The location label stored with a new entry: empty for a network or when
// the lookup fails.
boost::asio::awaitable<std::string> ipLocationForAdd(const Context& ctx, Locator& locator,
                                                     std::string_view entry);

// The checks of an address about to be added to a rule, on one locator:
// what store::addEntry awaits between its two spans.
struct EntryChecks {
  const Context& ctx;
  Locator& locator;

  boost::asio::awaitable<Status> country(std::string_view ip,
                                         const std::vector<std::string>& allowed) {
    return validateIPAgainstCountries(ctx, locator, ip, allowed);
  }
  boost::asio::awaitable<std::string> label(std::string_view ip) {
    return ipLocationForAdd(ctx, locator, ip);
  }
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_COUNTRIES_H_
