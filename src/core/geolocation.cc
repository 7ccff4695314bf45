/*
 * Builds the Geolocation for a Config: without a database path it holds the disabled locator or
 * the online client, and with one the local database. A database that fails to open is an error,
 * not a reason to go online.
 */
#include "core/geolocation.h"

#include "geo/client.h"
#include "geo/disabled.h"
#include "geo/local_locator.h"

namespace quaylock::core {

Result<Geolocation> openGeolocation(const Config& config) {
  Geolocation geo;
  const std::string& database_path = config.geo_db;
  if (database_path.empty()) {
    if (config.geo_disabled) {
      geo.description = "turned off";
      geo.locator = std::make_unique<geo::DisabledLocator>();
      return geo;
    }
    auto client = std::make_unique<geo::Client>(geo::ClientOptions{.base_url = config.geo_api_url,
                                                                   .ca_file = config.ssl_cert_file,
                                                                   .ca_dir = config.ssl_cert_dir});
    // The host name is read before client is moved away.
    geo.description = "online service " + client->hostName();
    geo.locator = std::move(client);
    return geo;
  }
  Result<std::unique_ptr<geo::LocalDatabase>> db = geo::LocalDatabase::open(database_path);
  if (!db) return fail("geolocation database (GEO_DB) " + db.error().message);
  geo.database = std::move(*db);
  geo.description =
      "local database " + database_path + " (" + geo.database->current()->description() + ")";
  // The database is on the heap, so returning geo leaves its address unchanged.
  geo.locator = std::make_unique<geo::LocalLocator>(*geo.database);
  // Replaces the locator only; the database stays open and description still names it.
  if (config.geo_disabled) geo.locator = std::make_unique<geo::DisabledLocator>();
  return geo;
}

}  // namespace quaylock::core
