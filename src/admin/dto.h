// The records in which rules and address entries travel to the console.
//
// Conversion reads a snapshot and looks up labels afterwards, so no lock or
// policy state is involved while the geolocation service is asked.
#ifndef QUAYLOCK_ADMIN_DTO_H_
#define QUAYLOCK_ADMIN_DTO_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "geo/locator.h"
#include "json/write.h"
#include "store/model.h"

namespace quaylock::admin {

// One address entry: {"ip", "addedAt", "location"}; the last two are left out
// when empty.
struct IPEntryDTO {
  std::string ip;
  std::string added_at;  // RFC 3339 in UTC, whole seconds, "Z"; empty: unknown
  std::string location;  // stored label trimmed, else a looked-up one
};

// One rule; "ips" is null when empty, "token" and "allowedCountries" are left
// out when empty, "restrictedAccess" repeats "ipWhitelist".
struct RuleDTO {
  std::string proxy_name;
  std::vector<IPEntryDTO> ips;
  std::string token;
  std::vector<std::string> allowed_countries;  // normalised
  bool ip_whitelist = false;
  bool geo_restrict = false;
  bool caddy_auth = false;
};

// The entries as the console sees them. An entry without a stored label
// that is a single address gets the label a lookup gives (unless GEO_DISABLE
// is "1"); the stored entry is not changed.
boost::asio::awaitable<std::vector<IPEntryDTO>> ipEntriesToDTO(const Context& ctx,
                                                               geo::Locator& locator,
                                                               const store::AllowEntries& entries);

boost::asio::awaitable<RuleDTO> ruleToDTO(const Context& ctx, geo::Locator& locator,
                                          std::string_view proxy_name,
                                          const store::ProxyRule& rule);

// Writes the list, or null when it is empty.
void writeIPEntries(json::Writer& w, const std::vector<IPEntryDTO>& entries);
void writeRule(json::Writer& w, const RuleDTO& rule);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_DTO_H_
