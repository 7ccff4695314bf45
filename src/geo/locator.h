// What the rest of the service needs from geolocation: the country code and
// location label of an address. The real client is geo::Client; tests use
// fakes.
#ifndef QUAYLOCK_GEO_LOCATOR_H_
#define QUAYLOCK_GEO_LOCATOR_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quaylock::geo {

struct Location {
  std::string country;  // non-empty, upper case
  std::string label;    // may be empty
};

class Locator {
 public:
  virtual ~Locator() = default;
  // Looks the address up; on failure the error message is the one shown to
  // clients and in reject reasons.
  virtual Result<Location> lookupIPAPIData(const Context& ctx, std::string_view ip) = 0;
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_LOCATOR_H_
