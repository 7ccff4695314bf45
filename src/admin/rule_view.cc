#include "admin/rule_view.h"

#include <string>

#include "base/country.h"
#include "base/utf8.h"
#include "dns/name.h"
#include "geo/lookup_address.h"

namespace quaylock::admin {

boost::asio::awaitable<store::AllowEntries> consoleEntries(const Context& ctx,
                                                           geo::Locator& locator,
                                                           const store::AllowEntries& entries,
                                                           size_t* failed) {
  store::AllowEntries out;
  out.reserve(entries.size());
  for (const store::AllowEntry& e : entries) {
    store::AllowEntry shown = e;
    shown.location = std::string(utf8::trimSpace(e.location));
    // A DNS name has no location of its own: its addresses may be anywhere.
    if (shown.location.empty() && e.ip.find('/') == std::string::npos && !dns::isHostname(e.ip) &&
        !locator.disabled()) {
      Result<geo::Location> where = co_await geo::locate(locator, ctx, e.ip);
      if (where) {
        shown.location = where->label;
      } else if (failed != nullptr && geo::checkLookupAddress(e.ip)) {
        ++*failed;  // an address that has no public location never gets one
      }
    }
    out.push_back(std::move(shown));
  }
  co_return out;
}

boost::asio::awaitable<store::ProxyRule> consoleRule(const Context& ctx, geo::Locator& locator,
                                                     const store::ProxyRule& rule, size_t* failed) {
  // Every field as stored, but the entries with their labels and the
  // countries normalised.
  store::ProxyRule shown = rule;
  shown.ips = co_await consoleEntries(ctx, locator, rule.ips, failed);
  shown.allowed_countries = normalizeCountryList(rule.allowed_countries);
  co_return shown;
}

}  // namespace quaylock::admin
