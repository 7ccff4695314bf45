/*
 * Answers every lookup with the same failure, ignoring the address.
 */
#include "geo/disabled.h"

namespace quaylock::geo {

Result<Location> DisabledLocator::locateAtOnce(const Context&, std::string_view) {
  return fail("geo disabled (GEO_DISABLE=1)");
}

}  // namespace quaylock::geo
