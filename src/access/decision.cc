#include "access/decision.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "addr/ip.h"
#include "base/context.h"
#include "base/country.h"
#include "base/time.h"
#include "dns/name.h"
#include "geo/countries.h"

namespace quaylock::access {
namespace {

using reply::Code;

Verdict final(Code code) { return {Decision{code, {}}, {}, nullptr}; }

// Every call is behind `trace != nullptr`, so that a check builds no text.
void note(Trace* trace, std::string_view name, std::string result) {
  trace->stages.push_back({std::string(name), std::move(result)});
}

// The entry of a list that let the address in, for explanations (the
// compiled lists tell only whether one did): "matches <entry>", or, when
// only a DNS name holds it, "<address> is listed through <name> (resolved
// <time>)". Of the entries that hold it, one that never expires is surely
// in force, else the one that expires last; an address entry is named
// before a name.
std::string matchingEntry(const store::State& policy, const store::AllowEntries& entries,
                          const addr::IP& ip) {
  const store::AllowEntry* best = nullptr;
  const dns::Resolution* best_name = nullptr;
  auto better = [&](const store::AllowEntry& e, const dns::Resolution* name) {
    if (best == nullptr) return true;
    if (best->expires_at.isZero() != e.expires_at.isZero()) return e.expires_at.isZero();
    if (!e.expires_at.isZero() && e.expires_at != best->expires_at) {
      return e.expires_at > best->expires_at;
    }
    return best_name != nullptr && name == nullptr;
  };
  const std::string text = addr::canonicalText(ip);
  for (const store::AllowEntry& e : entries) {
    const dns::Resolution* name = nullptr;
    if (dns::isHostname(e.ip)) {
      name = policy.resolution(e.ip);
      if (name == nullptr || std::ranges::find(name->addresses, text) == name->addresses.end()) {
        continue;
      }
    } else if (!addr::cidrContains(ip, e.ip)) {
      continue;
    }
    if (better(e, name)) {
      best = &e;
      best_name = name;
    }
  }
  if (best == nullptr) return "matches ";
  if (best_name == nullptr) return "matches " + best->ip;
  return text + " is listed through " + best->ip + " (resolved " +
         formatRFC3339Seconds(best_name->resolved_at) + ")";
}

// matchingEntry for a list of the settings, where the trace may name them.
std::string matchingSetting(const Trace& trace, const store::State& policy,
                            const store::AllowEntries& entries, const addr::IP& ip) {
  if (!trace.shows_settings) return "matches an entry (shown to administrators only)";
  return matchingEntry(policy, entries, ip);
}

std::string onOff(bool on) { return on ? "on" : "off"; }

std::string countryList(const std::vector<std::string>& countries) {
  std::string out;
  for (const std::string& c : countries) out += (out.empty() ? "" : ", ") + c;
  return out;
}

// The stages every endpoint shares, for a client address taken out of its
// text (as written; a text that is not an address matches no list).
// `compiled` is the proxy's rule (null: none), found once by the caller.
Verdict decideClient(Endpoint endpoint, const store::State& policy, const Config& config,
                     const store::CompiledRule* compiled, std::string_view address, Trace* trace) {
  // Parsed once; every list below is searched with it.
  const std::optional<addr::IP> ip = addr::parseIP(address);
  const store::CompiledSettings& settings = policy.settings();
  if (trace != nullptr && !ip) {
    note(trace, "client", std::string(address) + " is not an address: it matches no list");
  }

  // Admin addresses pass for every proxy, before any rule and in strict mode.
  if (ip && settings.admins().contains(*ip)) {
    if (trace != nullptr) {
      note(trace, "admin addresses",
           matchingSetting(*trace, policy, settings.settings().admin_ips, *ip));
    }
    return final(Code::kAdminAddress);
  }
  if (trace != nullptr) note(trace, "admin addresses", "no match");

  if (compiled == nullptr) {
    const bool strict = settings.settings().strict_unlisted;
    if (trace != nullptr) note(trace, "rule", "none for this proxy; strict mode " + onOff(strict));
    return final(strict ? Code::kStrictUnlisted : Code::kNoRule);
  }
  // Every verdict from here on is about the proxy's rule.
  auto withRule = [compiled](Code code) {
    Verdict verdict = final(code);
    verdict.rule = compiled;
    return verdict;
  };
  const store::ProxyRule& rule = compiled->rule();
  if (trace != nullptr) {
    note(trace, "rule",
         "IP allowlist " + onOff(rule.ip_allowlist) + ", Geo Restrict " + onOff(rule.geo_restrict) +
             ", Check in Caddy " + onOff(rule.caddy_auth));
  }

  // An frp connection from a trusted reverse proxy is judged by that proxy's
  // forward-auth check, which sees the real client address. On the
  // forward-auth check itself that would be circular: there a proxy's own
  // address (a request made on the proxy's host) is judged like any other.
  // On the forward-auth check only an explanation asks whether it is one.
  const bool frp = endpoint == Endpoint::kFrp;
  if (rule.caddy_auth && ip && (frp || trace != nullptr) &&
      settings.trusted_proxies().contains(*ip)) {
    if (trace != nullptr) {
      note(trace, "trusted proxies",
           matchingSetting(*trace, policy, settings.settings().trusted_proxies, *ip) +
               (frp ? ": judged by the forward-auth check"
                    : ": not let through by the forward-auth check itself, judged like any "
                      "other client"));
    }
    if (frp) return withRule(Code::kTrustedProxy);
  }

  if (rule.openAccess()) return withRule(Code::kOpenRule);

  if (rule.ip_allowlist) {
    if (rule.ips.empty()) {
      if (trace != nullptr) note(trace, "allowlist", "empty");
      return withRule(Code::kNoAddressesListed);
    }
    if (!ip || !compiled->allowlist().contains(*ip)) {
      if (trace != nullptr) {
        note(trace, "allowlist",
             "no match among " + std::to_string(rule.ips.size()) +
                 (rule.ips.size() == 1 ? " entry" : " entries"));
      }
      return withRule(Code::kNotListed);
    }
    if (trace != nullptr) note(trace, "allowlist", matchingEntry(policy, rule.ips, *ip));
  }

  if (rule.geo_restrict) {
    const std::vector<std::string>& countries = compiled->countries();
    if (countries.empty()) {
      if (trace != nullptr) note(trace, "countries", "none set");
      return withRule(Code::kNoCountries);
    }
    if (config.geo_disabled) {
      if (trace != nullptr) {
        note(trace, "countries", countryList(countries) + "; not checked: GEO_DISABLE=1");
      }
      return withRule(Code::kGeoDisabled);
    }
    if (trace != nullptr) note(trace, "countries", countryList(countries));
    return {std::nullopt, std::string(address), &countries, compiled};
  }
  return withRule(Code::kListed);
}

// A forward-auth check naming no proxy is judged by the rule listing the
// host it asked for: a verdict with that rule and no decision, or the
// refusal. Without any rule listing hosts the proxy is missing, as it always
// was; a host no rule lists is refused like an unlisted proxy in strict
// mode, and as a check without a proxy otherwise.
Verdict chooseByHost(const CheckRecord& check, const store::State& policy, Trace* trace) {
  const store::HostTable& hosts = policy.hosts();
  if (hosts.empty()) {
    if (trace != nullptr) note(trace, "rule", "no proxy named, and no rule lists hosts");
    return final(Code::kProxyMissing);
  }
  const store::HostTable::Choice* choice = check.host.empty() ? nullptr : hosts.find(check.host);
  if (choice == nullptr) {
    const bool strict = policy.settings().settings().strict_unlisted;
    if (trace != nullptr) {
      note(trace, "rule",
           (check.host.empty()
                ? std::string("no proxy named and no host given")
                : "no proxy named and no rule lists host " + std::string(check.host)) +
               "; strict mode " + onOff(strict));
    }
    return final(strict ? Code::kStrictUnlisted : Code::kProxyMissing);
  }
  if (trace != nullptr) {
    std::string how = "chosen by host " + std::string(check.host);
    if (choice->pattern != check.host) how += " (" + std::string(choice->pattern) + ")";
    note(trace, "rule", how + ": " + *choice->name);
  }
  Verdict verdict{std::nullopt, {}, nullptr, choice->rule};
  verdict.chosen_by_host = choice->name;
  return verdict;
}

// The forward-auth check's own stages come first: who asks, and for what.
Verdict decideAuth(const CheckRecord& check, const store::State& policy, const Config& config,
                   Trace* trace) {
  // Without the settings shown, the peer (a trusted proxy's address) is not named.
  auto peer = [&] { return trace->shows_settings ? std::string(check.peer) : "the peer"; };
  if (!policy.settings().trusted_proxies().contains(check.peer)) {
    if (trace != nullptr) {
      note(trace, "peer",
           check.peer.empty() ? std::string("no trusted proxy is a single address to ask from")
                              : peer() + " is not a trusted proxy");
    }
    return final(Code::kUntrustedPeer);
  }
  if (trace != nullptr)
    note(trace, "peer", peer() + " is a trusted proxy: its headers are believed");
  const store::CompiledRule* rule = nullptr;
  const std::string* chosen_by_host = nullptr;
  if (check.proxy.empty()) {
    Verdict by_host = chooseByHost(check, policy, trace);
    if (by_host.decision) return by_host;
    rule = by_host.rule;
    chosen_by_host = by_host.chosen_by_host;
  } else {
    rule = policy.find(check.proxy);
    if (rule == nullptr) {
      if (trace != nullptr) note(trace, "rule", "none for this proxy");
      return final(Code::kUnknownProxy);
    }
  }
  auto withRule = [&](Verdict verdict) {
    verdict.rule = rule;
    verdict.chosen_by_host = chosen_by_host;
    return verdict;
  };
  // The rule does not use forward-auth: nothing to check here.
  if (!rule->rule().caddy_auth) {
    if (trace != nullptr)
      note(trace, "rule", "Check in Caddy off: forward-auth lets everyone through");
    return withRule(final(Code::kCaddyAuthOff));
  }
  // Never the peer's own address: that is the proxy, not the client.
  if (check.client.empty()) {
    return withRule(final(check.early_data ? Code::kEarlyData : Code::kClientMissing));
  }
  return withRule(decideClient(Endpoint::kAuth, policy, config, rule, check.client, trace));
}

}  // namespace

Verdict decide(const CheckRecord& check, const store::State& policy, const Config& config,
               Trace* trace) {
  if (check.endpoint == Endpoint::kAuth) return decideAuth(check, policy, config, trace);
  std::string storage;
  const std::string_view address = addr::remoteHost(check.client, &storage);
  if (address.empty()) return final(Code::kNoClientAddress);
  return decideClient(Endpoint::kFrp, policy, config, policy.find(check.proxy), address, trace);
}

Decision finishWithCountry(const Verdict& verdict, const Result<geo::Location>& found,
                           Trace* trace) {
  if (!found) {
    if (trace != nullptr) note(trace, "country", "lookup failed: " + found.error().message);
    return {Code::kGeoFailed, found.error().message};
  }
  if (trace != nullptr) {
    constexpr std::string_view kSources[] = {"the geolocation service", "the cache",
                                             "the local database", "the request"};
    note(trace, "country",
         found->country + ", from " + std::string(kSources[static_cast<int>(found->source)]));
  }
  if (!countryAllowed(found->country, verdict.countries)) {
    return {Code::kCountryRefused, found->country};
  }
  return {Code::kCountryAllowed, {}};
}

Decision boundedByStaleness(Decision decision, bool too_stale) {
  if (!too_stale || !decision.allows() || decision.code == Code::kOtherOperation) return decision;
  return {Code::kStalePolicy, {}};
}

std::optional<Decision> decisionNow(const Verdict& verdict, geo::Locator& locator) {
  if (verdict.decision) return verdict.decision;
  std::optional<Result<geo::Location>> found = locator.lookupNow(Context(), verdict.address);
  if (!found) return std::nullopt;
  return finishWithCountry(verdict, *found);
}

boost::asio::awaitable<Decision> finishDecision(Verdict verdict, geo::Locator& locator) {
  if (verdict.decision) co_return std::move(*verdict.decision);
  const Context never_cancelled;
  Result<geo::Location> found = co_await geo::locate(locator, never_cancelled, verdict.address);
  co_return finishWithCountry(verdict, found);
}

}  // namespace quaylock::access
