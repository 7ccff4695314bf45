#include "core/geolocation.h"

#include "geo/client.h"
#include "geo/local_locator.h"

namespace quaylock::core {

Result<Geolocation> openGeolocation(const std::string& database_path) {
  Geolocation geo;
  if (database_path.empty()) {
    auto client = std::make_unique<geo::Client>();
    geo.description = "online service " + client->hostName();
    geo.locator = std::move(client);
    return geo;
  }
  Result<std::unique_ptr<geo::LocalDatabase>> db = geo::LocalDatabase::open(database_path);
  if (!db) return fail("geolocation database (GEO_DB) " + db.error().message);
  geo.database = std::move(*db);
  geo.description =
      "local database " + database_path + " (" + geo.database->current()->description() + ")";
  geo.locator = std::make_unique<geo::LocalLocator>(*geo.database);
  return geo;
}

}  // namespace quaylock::core
