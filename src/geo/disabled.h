// The GEO_DISABLE switch, read from the environment at every use so that an
// operator can turn geolocation off without a restart.
#ifndef QUAYLOCK_GEO_DISABLED_H_
#define QUAYLOCK_GEO_DISABLED_H_

namespace quaylock::geo {

// True when GEO_DISABLE is exactly "1".
bool geoDisabled();

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_DISABLED_H_
