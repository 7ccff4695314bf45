#include "access/decision.h"

#include <optional>
#include <string>
#include <vector>

#include "addr/ip.h"
#include "base/context.h"
#include "geo/countries.h"
#include "geo/disabled.h"

namespace quaylock::access {
namespace {

Verdict allow() { return {Decision{}, {}, nullptr}; }
Verdict refuse(std::string reason) { return {Decision{true, std::move(reason)}, {}, nullptr}; }

}  // namespace

Verdict decideUserConn(const store::Policy& policy, std::string_view proxyName,
                       std::string_view remoteAddr) {
  std::string storage;
  const std::string_view address = addr::remoteHost(remoteAddr, &storage);
  if (address.empty()) return refuse("cannot resolve client address");
  return decideClientAddress(policy, proxyName, address);
}

Verdict decideClientAddress(const store::Policy& policy, std::string_view proxyName,
                            std::string_view address) {
  // Parsed once; every list below is searched with it.
  const std::optional<addr::IP> ip = addr::parseIP(address);
  const store::CompiledSettings& settings = policy.settings();

  // Admin addresses pass for every proxy, before any rule and in strict mode.
  if (ip && settings.admins().contains(*ip)) return allow();

  const store::CompiledRule* compiled = policy.find(proxyName);
  if (compiled == nullptr) {
    if (settings.settings().strict_unlisted) return refuse("proxy not in allowlist (strict mode)");
    return allow();
  }
  const store::ProxyRule& rule = compiled->rule();

  // Traffic from a trusted reverse proxy is judged by its forward-auth check,
  // which sees the real client address.
  if (rule.caddy_auth && ip && settings.trusted_proxies().contains(*ip)) return allow();

  if (!rule.ip_whitelist && !rule.geo_restrict) return allow();

  if (rule.ip_whitelist) {
    if (rule.ips.empty()) return refuse("no IPs whitelisted for this proxy");
    if (!ip || !compiled->allowlist().contains(*ip)) return refuse("source IP not whitelisted");
  }

  if (rule.geo_restrict) {
    const std::vector<std::string>& countries = compiled->countries();
    if (countries.empty()) return refuse("geo restrict enabled but no countries configured");
    if (geo::geoDisabled()) return allow();
    return {std::nullopt, std::string(address), &countries};
  }
  return allow();
}

Decision finishWithCountry(const Verdict& verdict, const Result<geo::Location>& found) {
  if (!found) return {true, "geo check failed: " + found.error().message};
  if (!geo::CountryAllowed(found->country, verdict.countries)) {
    return {true,
            "this whitelist only accepts IPs located in allowed countries; your IP resolves to " +
                found->country};
  }
  return {};
}

boost::asio::awaitable<Decision> finishDecision(Verdict verdict, geo::Locator& locator) {
  if (verdict.decision) co_return std::move(*verdict.decision);
  const Context never_cancelled;
  Result<geo::Location> found =
      co_await geo::lookupIPAPIData(locator, never_cancelled, verdict.address);
  co_return finishWithCountry(verdict, found);
}

boost::asio::awaitable<Decision> checkUserConn(const store::Policy& policy, geo::Locator& locator,
                                               std::string_view proxyName,
                                               std::string_view remoteAddr) {
  return finishDecision(decideUserConn(policy, proxyName, remoteAddr), locator);
}

boost::asio::awaitable<Decision> checkClientAddress(const store::Policy& policy,
                                                    geo::Locator& locator,
                                                    std::string_view proxyName,
                                                    std::string_view address) {
  return finishDecision(decideClientAddress(policy, proxyName, address), locator);
}

Decision checkUserConn(const store::Policy& policy, geo::ImmediateLocator& locator,
                       std::string_view proxyName, std::string_view remoteAddr) {
  Verdict verdict = decideUserConn(policy, proxyName, remoteAddr);
  if (verdict.decision) return std::move(*verdict.decision);
  return finishWithCountry(verdict, locator.lookupIPAPIData(Context(), verdict.address));
}

}  // namespace quaylock::access
