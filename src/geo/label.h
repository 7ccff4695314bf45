// The part of the geolocation service's reply that is read, and the location
// label made from it.
#ifndef QUAYLOCK_GEO_LABEL_H_
#define QUAYLOCK_GEO_LABEL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quaylock::geo {

struct ipapiResponse {
  std::string CountryCode;  // "country_code"
  std::string CountryName;  // "country_name"
  std::string Region;       // "region"
  std::string City;         // "city"
};

// Reads the first JSON value of a reply body; other keys are ignored.
Result<ipapiResponse> readIpapiResponse(std::string_view body);

// "City, Region, Country" from the trimmed parts that are present: the
// region only when it differs from the city (ignoring case), the country
// name or else the country code as sent. Empty when nothing is known.
std::string formatLocationLabel(const ipapiResponse& reply);

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_LABEL_H_
