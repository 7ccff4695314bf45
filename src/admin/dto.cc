/*
 * Builds display copies of a rule and of its address entries for the console, leaving the stored
 * ones untouched. consoleRule hands the address list to consoleEntries, which fills in missing
 * location labels through the locator. Lookups are awaited one after another, so the output keeps
 * the order of the input. The parameters are references held across those awaits, so the caller
 * must keep them alive until the coroutine ends.
 */
#include "admin/dto.h"

#include <string>

#include "base/utf8.h"
#include "dns/name.h"
#include "store/store.h"

namespace quaylock::admin {

boost::asio::awaitable<store::AllowEntries> consoleEntries(const Context& ctx,
                                                           geo::Locator& locator,
                                                           const store::AllowEntries& entries) {
  store::AllowEntries out;
  out.reserve(entries.size());
  for (const store::AllowEntry& e : entries) {
    // A stored label of blanks only trims to empty here and so counts as missing in the test
    // below.
    store::AllowEntry shown{e.ip, e.added_at, std::string(utf8::trimSpace(e.location)),
                            e.expires_at, e.self_service};
    // A DNS name has no location of its own: its addresses may be anywhere.
    if (shown.location.empty() && e.ip.find('/') == std::string::npos && !dns::isHostname(e.ip) &&
        !locator.disabled()) {
      Result<geo::Location> where = co_await geo::lookupIPAPIData(locator, ctx, e.ip);
      // A failed lookup is no error: the entry is still listed, with an empty label.
      if (where) shown.location = where->label;
    }
    out.push_back(std::move(shown));
  }
  co_return out;
}

boost::asio::awaitable<store::ProxyRule> consoleRule(const Context& ctx, geo::Locator& locator,
                                                     const store::ProxyRule& rule) {
  store::ProxyRule shown;
  shown.ips = co_await consoleEntries(ctx, locator, rule.ips);
  shown.token = rule.token;
  shown.allowed_countries = store::NormalizeCountryList(rule.allowed_countries);
  shown.ip_whitelist = rule.ip_whitelist;
  shown.geo_restrict = rule.geo_restrict;
  shown.caddy_auth = rule.caddy_auth;
  shown.self_service_ttl = rule.self_service_ttl;
  shown.self_service_max = rule.self_service_max;
  co_return shown;
}

}  // namespace quaylock::admin
