/*
 * Turns the body of a geolocation reply into four strings, and those strings into one display
 * label. Parsing passes on its errors, while formatting cannot fail and simply leaves out blank
 * parts.
 */
#include "geo/label.h"

#include "base/fold.h"
#include "base/utf8.h"
#include "json/read.h"
#include "json/texts.h"

namespace quaylock::geo {

Result<ipapiResponse> readIpapiResponse(std::string_view body) {
  Result<boost::json::value> value = json::parseFirst(body);
  if (!value) return std::unexpected(value.error());
  ipapiResponse reply;
  Status read = json::readRecord(*value, json::type::kIpapiResponse, [&](json::ObjectReader& r) {
    r.readString("country_code", &reply.CountryCode);
    r.readString("country_name", &reply.CountryName);
    r.readString("region", &reply.Region);
    r.readString("city", &reply.City);
  });
  if (!read) return std::unexpected(read.error());
  return reply;
}

std::string formatLocationLabel(const ipapiResponse& reply) {
  std::string_view city = utf8::trimSpace(reply.City);
  std::string_view region = utf8::trimSpace(reply.Region);
  std::string_view country = utf8::trimSpace(reply.CountryName);
  // Decided after trimming, so a name made only of spaces also falls back to the code.
  if (country.empty()) country = utf8::trimSpace(reply.CountryCode);

  std::string label;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    // The separator goes in only ahead of a later part, so a missing city leaves no leading comma.
    if (!label.empty()) label += ", ";
    label.append(part);
  };
  add(city);
  // Berlin, Berlin, Germany becomes "Berlin, Germany", while Munich, Bavaria, Germany keeps all
  // three.
  if (!equalFold(region, city, Fold::kPlaceNames)) add(region);
  add(country);
  return label;
}

}  // namespace quaylock::geo
