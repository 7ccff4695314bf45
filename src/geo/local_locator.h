// Geolocation from the local database: the Locator that the country checks,
// the labels of new entries and the rule listing use when GEO_DB is set.
// Answers come straight from the file, so nothing is cached and no address
// leaves the machine.
#ifndef QUAYLOCK_GEO_LOCAL_LOCATOR_H_
#define QUAYLOCK_GEO_LOCAL_LOCATOR_H_

#include <string_view>

#include "geo/local_db.h"
#include "geo/locator.h"

namespace quaylock::geo {

class LocalLocator : public ImmediateLocator {
 public:
  explicit LocalLocator(const LocalDatabase& db) : db_(db) {}

  // Fails as every source does before a lookup (see checkLookupAddress), or
  // as the database does (see MmdbFile::lookup).
  Result<Location> locateAtOnce(const Context& ctx, std::string_view ip) override;

 private:
  const LocalDatabase& db_;
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_LOCAL_LOCATOR_H_
