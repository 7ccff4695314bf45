#include "geo/countries.h"

#include <algorithm>

#include "base/utf8.h"
#include "geo/disabled.h"
#include "store/store.h"

namespace quaylock::geo {

bool CountryAllowed(std::string_view code, const std::vector<std::string>* set) {
  if (set == nullptr || set->empty()) return true;
  std::string upper(utf8::trimSpace(code));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(set->begin(), set->end(), upper) != set->end();
}

Status validateIPAgainstCountries(const Context& ctx, Locator& locator, std::string_view ip,
                                  const std::vector<std::string>& countries) {
  std::vector<std::string> allowed = store::NormalizeCountryList(countries);
  if (allowed.empty()) return {};
  if (ip.find('/') != std::string_view::npos) {
    return fail(
        "cannot verify country for CIDR; use host IPs only when country allowlist is set, or "
        "clear countries");
  }
  if (geoDisabled()) return {};
  Result<Location> where = locator.lookupIPAPIData(ctx, ip);
  if (!where) return fail("geo check failed: " + where.error().message);
  if (!CountryAllowed(where->country, &allowed)) {
    return fail(
        "this whitelist only accepts IPs located in allowed countries; your IP resolves to " +
        where->country);
  }
  return {};
}

std::string ipLocationForAdd(const Context& ctx, Locator& locator, std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) return std::string();
  Result<Location> where = locator.lookupIPAPIData(ctx, entry);
  return where ? where->label : std::string();
}

}  // namespace quaylock::geo
