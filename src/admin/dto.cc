#include "admin/dto.h"

#include "base/time.h"
#include "base/utf8.h"
#include "store/store.h"

namespace quaylock::admin {

boost::asio::awaitable<std::vector<IPEntryDTO>> ipEntriesToDTO(const Context& ctx,
                                                               geo::Locator& locator,
                                                               const store::AllowEntries& entries) {
  std::vector<IPEntryDTO> out;
  out.reserve(entries.size());
  for (const store::AllowEntry& e : entries) {
    IPEntryDTO dto;
    dto.ip = e.ip;
    if (!e.added_at.isZero()) {
      Time whole = e.added_at;
      whole.nanos = 0;
      dto.added_at = formatRFC3339(whole);
    }
    dto.location = std::string(utf8::trimSpace(e.location));
    if (dto.location.empty() && e.ip.find('/') == std::string::npos && !locator.disabled()) {
      Result<geo::Location> where = co_await geo::lookupIPAPIData(locator, ctx, e.ip);
      if (where) dto.location = where->label;
    }
    out.push_back(std::move(dto));
  }
  co_return out;
}

boost::asio::awaitable<RuleDTO> ruleToDTO(const Context& ctx, geo::Locator& locator,
                                          std::string_view proxy_name,
                                          const store::ProxyRule& rule) {
  RuleDTO dto;
  dto.proxy_name = std::string(proxy_name);
  dto.ips = co_await ipEntriesToDTO(ctx, locator, rule.ips);
  dto.token = rule.token;
  dto.allowed_countries = store::NormalizeCountryList(rule.allowed_countries);
  dto.ip_whitelist = rule.ip_whitelist;
  dto.geo_restrict = rule.geo_restrict;
  dto.caddy_auth = rule.caddy_auth;
  co_return dto;
}

void writeIPEntries(json::Writer& w, const std::vector<IPEntryDTO>& entries) {
  if (entries.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const IPEntryDTO& e : entries) {
    w.beginObject().key("ip").string(e.ip);
    if (!e.added_at.empty()) w.key("addedAt").string(e.added_at);
    if (!e.location.empty()) w.key("location").string(e.location);
    w.endObject();
  }
  w.endArray();
}

void writeRule(json::Writer& w, const RuleDTO& rule) {
  w.beginObject().key("proxyName").string(rule.proxy_name).key("ips");
  writeIPEntries(w, rule.ips);
  if (!rule.token.empty()) w.key("token").string(rule.token);
  if (!rule.allowed_countries.empty()) {
    w.key("allowedCountries").beginArray();
    for (const std::string& c : rule.allowed_countries) w.string(c);
    w.endArray();
  }
  w.key("ipWhitelist").boolean(rule.ip_whitelist);
  w.key("geoRestrict").boolean(rule.geo_restrict);
  w.key("caddyAuth").boolean(rule.caddy_auth);
  w.key("restrictedAccess").boolean(rule.ip_whitelist);
  w.endObject();
}

}  // namespace quaylock::admin
