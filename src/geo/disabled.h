// Geolocation turned off (GEO_DISABLE=1): the locator the service uses then.
// Every lookup fails at once, and the country checks that ask disabled()
// let single addresses through without one.
#ifndef QUAYLOCK_GEO_DISABLED_H_
#define QUAYLOCK_GEO_DISABLED_H_

#include "geo/locator.h"

namespace quaylock::geo {

class DisabledLocator : public ImmediateLocator {
 public:
  // Fails with "geo disabled (GEO_DISABLE=1)".
  Result<Location> locateAtOnce(const Context& ctx, std::string_view ip) override;
  bool disabled() const override { return true; }
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_DISABLED_H_
