// Which geolocation source is in use, as the console shows it: plain values
// that name no directory and no part of a URL but its host.
#ifndef QUAYLOCK_GEO_SOURCE_H_
#define QUAYLOCK_GEO_SOURCE_H_

#include <string>
#include <string_view>

#include "geo/local_db.h"

namespace quaylock::geo {

struct SourceView {
  std::string_view source;  // "database", "service" or "off"
  std::string file;         // database: the file's name, without its directory
  std::string built;        // database: its build date, YYYY-MM-DD (UTC)
  std::string host;         // service: host[:port] of its URL
};

// Off when `disabled` (GEO_DISABLE=1, whether or not a database is open);
// else the database when there is one, read now, so that a database swapped
// by a reload shows its own date; else the online service at `service_url`
// (GEO_API_URL, empty for the default).
SourceView viewSource(bool disabled, const LocalDatabase* database, std::string_view service_url);

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_SOURCE_H_
