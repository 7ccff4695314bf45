// The geolocation source the service uses, chosen once at start: the local
// database named by GEO_DB, or else the online service. Either way the rest of
// the service sees one geo::Locator; GEO_DISABLE=1 turns both off.
#ifndef QUAYLOCK_CORE_GEOLOCATION_H_
#define QUAYLOCK_CORE_GEOLOCATION_H_

#include <memory>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "geo/local_db.h"
#include "geo/locator.h"

namespace quaylock::core {

struct Geolocation {
  std::unique_ptr<geo::LocalDatabase> database;  // only with GEO_DB
  std::unique_ptr<geo::Locator> locator;
  // Says which source is in use, for the start-up lines.
  std::string description;
};

// The local database GEO_DB names when it is set, else the online client;
// with GEO_DISABLE=1 a locator that answers nothing (a GEO_DB is still
// opened and checked, so that turning geolocation back on cannot fail).
// Fails, with a message naming the file and the reason, when the database
// cannot be used: the operator's country rules would otherwise run without
// the source they configured.
Result<Geolocation> openGeolocation(const Config& config);

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_GEOLOCATION_H_
