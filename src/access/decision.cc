#include "access/decision.h"

#include <optional>
#include <string>
#include <vector>

#include "addr/ip.h"
#include "base/context.h"
#include "geo/countries.h"

namespace quaylock::access {
namespace {

using reply::Code;

Verdict final(Code code) { return {Decision{code, {}}, {}, nullptr}; }

// The stages every endpoint shares, for a client address taken out of its
// text (as written; a text that is not an address matches no list).
Verdict decideClient(const store::Policy& policy, const Config& config, std::string_view proxy,
                     std::string_view address) {
  // Parsed once; every list below is searched with it.
  const std::optional<addr::IP> ip = addr::parseIP(address);
  const store::CompiledSettings& settings = policy.settings();

  // Admin addresses pass for every proxy, before any rule and in strict mode.
  if (ip && settings.admins().contains(*ip)) return final(Code::kAdminAddress);

  const store::CompiledRule* compiled = policy.find(proxy);
  if (compiled == nullptr) {
    return final(settings.settings().strict_unlisted ? Code::kStrictUnlisted : Code::kNoRule);
  }
  const store::ProxyRule& rule = compiled->rule();

  // Traffic from a trusted reverse proxy is judged by its forward-auth check,
  // which sees the real client address.
  if (rule.caddy_auth && ip && settings.trusted_proxies().contains(*ip)) {
    return final(Code::kTrustedProxy);
  }

  if (!rule.ip_whitelist && !rule.geo_restrict) return final(Code::kOpenRule);

  if (rule.ip_whitelist) {
    if (rule.ips.empty()) return final(Code::kNoAddressesListed);
    if (!ip || !compiled->allowlist().contains(*ip)) return final(Code::kNotListed);
  }

  if (rule.geo_restrict) {
    const std::vector<std::string>& countries = compiled->countries();
    if (countries.empty()) return final(Code::kNoCountries);
    if (config.geo_disabled) return final(Code::kGeoDisabled);
    return {std::nullopt, std::string(address), &countries};
  }
  return final(Code::kListed);
}

// The forward-auth check's own stages come first: who asks, and for what.
Verdict decideAuth(const CheckRecord& check, const store::Policy& policy, const Config& config) {
  if (!policy.settings().trusted_proxies().contains(check.peer)) {
    return final(Code::kUntrustedPeer);
  }
  if (check.proxy.empty()) return final(Code::kProxyMissing);
  const store::CompiledRule* rule = policy.find(check.proxy);
  if (rule == nullptr) return final(Code::kUnknownProxy);
  // The rule does not use forward-auth: nothing to check here.
  if (!rule->rule().caddy_auth) return final(Code::kCaddyAuthOff);
  // Never the peer's own address: that is the proxy, not the client.
  if (check.client.empty())
    return final(check.early_data ? Code::kEarlyData : Code::kClientMissing);
  return decideClient(policy, config, check.proxy, check.client);
}

}  // namespace

Verdict decide(const CheckRecord& check, const store::Policy& policy, const Config& config) {
  if (check.endpoint == Endpoint::kAuth) return decideAuth(check, policy, config);
  std::string storage;
  const std::string_view address = addr::remoteHost(check.client, &storage);
  if (address.empty()) return final(Code::kNoClientAddress);
  return decideClient(policy, config, check.proxy, address);
}

Decision finishWithCountry(const Verdict& verdict, const Result<geo::Location>& found) {
  if (!found) return {Code::kGeoFailed, found.error().message};
  if (!geo::CountryAllowed(found->country, verdict.countries)) {
    return {Code::kCountryRefused, found->country};
  }
  return {Code::kCountryAllowed, {}};
}

boost::asio::awaitable<Decision> finishDecision(Verdict verdict, geo::Locator& locator) {
  if (verdict.decision) co_return std::move(*verdict.decision);
  const Context never_cancelled;
  Result<geo::Location> found =
      co_await geo::lookupIPAPIData(locator, never_cancelled, verdict.address);
  co_return finishWithCountry(verdict, found);
}

}  // namespace quaylock::access
