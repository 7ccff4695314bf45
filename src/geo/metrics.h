// What geolocation counts and logs: lookups by where the answer came from
// and whether there was one, the service's lookups in flight and their
// latency, and failures, each cause at most once a minute.
#ifndef QUAYLOCK_GEO_METRICS_H_
#define QUAYLOCK_GEO_METRICS_H_

#include <array>
#include <string_view>

#include "base/metrics.h"

namespace quaylock::geo {

enum class LookupSource : uint8_t { kDatabase, kService, kCache };
inline constexpr std::array<std::string_view, 3> kLookupSourceNames = {"db", "service", "cache"};

struct GeoMetrics {
  // Index: source * 2 + (failed ? 1 : 0).
  metrics::Counters<6> lookups;
  metrics::Level in_flight;  // requests to the service under way
  metrics::Latency service_latency;
};

GeoMetrics& geoMetrics();

void countLookup(LookupSource source, bool ok);

// Logs a failed lookup: "geolocation: <message>", once a minute per
// `cause` (a fixed word for the kind of failure, never the address).
void logLookupFailure(std::string_view cause, std::string_view message);

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_METRICS_H_
