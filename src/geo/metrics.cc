#include "geo/metrics.h"

#include <chrono>
#include <string>

#include "base/log.h"

namespace quaylock::geo {

GeoMetrics& geoMetrics() {
  static GeoMetrics m;
  return m;
}

void countLookup(LookupSource source, bool ok) {
  if (!metrics::enabled()) return;
  geoMetrics().lookups.add(static_cast<size_t>(source) * 2 + (ok ? 0 : 1));
}

void logLookupFailure(std::string_view cause, std::string_view message) {
  static log::OncePer once(std::chrono::minutes(1));
  once.line(cause, "geolocation: " + std::string(message));
}

}  // namespace quaylock::geo
