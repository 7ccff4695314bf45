#include "geo/disabled.h"

#include <cstdlib>
#include <cstring>

namespace quaylock::geo {

bool geoDisabled() {
  const char* v = std::getenv("GEO_DISABLE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace quaylock::geo
