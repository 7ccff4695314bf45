/*
 * Answers without waiting: the address text is checked, the database file in use is read, and the
 * outcome is counted and returned as a Location or as the error of the step that failed.
 */
#include "geo/local_locator.h"

#include <string>

#include "base/log.h"
#include "base/quote.h"
#include "geo/lookup_address.h"
#include "geo/metrics.h"

namespace quaylock::geo {

Result<Location> LocalLocator::locateAtOnce(const Context&, std::string_view ip) {
  Result<LookupAddress> checked = checkLookupAddress(ip);
  // Returns before countLookup, so a refused address is neither counted nor logged as a database
  // failure.
  if (!checked) return std::unexpected(checked.error());
  Result<MmdbPlace> place = db_.lookup(checked->addr.ip, checked->text);
  countLookup(LookupSource::kDatabase, place.has_value());
  if (!place) {
    logLookupFailure("database", place.error().message);
    return std::unexpected(place.error());
  }
  if (log::debugEnabled()) {
    log::debug("geo " + std::string(checked->text) + " -> " + place->country +
               " loc=" + quote(place->label));
  }
  return Location{std::move(place->country), std::move(place->label), Source::kDatabase};
}

}  // namespace quaylock::geo
