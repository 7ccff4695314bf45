// The records of the two stored documents: the policy (one rule per frp
// proxy name) and the global settings. The comments name their file keys.
#ifndef QUAYLOCK_STORE_MODEL_H_
#define QUAYLOCK_STORE_MODEL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace quaylock::store {

// One allowlisted address, network or DNS name, stored as the text entered.
// File and reply keys: "ip", "addedAt", "location", "expiresAt",
// "selfService", "byToken".
struct AllowEntry {
  std::string ip;
  Time added_at;  // zero time: unknown
  std::string location;
  Time expires_at;            // zero time: never; matches nothing from then on
  bool self_service = false;  // added by a token holder's self-service call
  // Added in a token session's console. Entries of versions before the mark
  // carry none.
  bool by_token = false;

  bool expiredBy(Time now) const { return !expires_at.isZero() && expires_at <= now; }
  // Whether a token holder added it, by either way: what their total bound
  // counts.
  bool addedByToken() const { return self_service || by_token; }

  bool operator==(const AllowEntry&) const = default;
};

using AllowEntries = std::vector<AllowEntry>;

// The rule of one proxy, a value of the policy file's "proxies".
// File keys: "ips", "token", "allowedCountries", "ipWhitelist",
// "geoRestrict", "caddyAuth", "openAccess" (written from openAccess(), read
// only to migrate old files), "selfServiceTTL", "selfServiceMax",
// "requests", "hosts".
struct ProxyRule {
  AllowEntries ips;
  std::string token;
  std::vector<std::string> allowed_countries;  // as stored; normalise before use
  bool ip_allowlist = false;
  bool geo_restrict = false;
  bool caddy_auth = false;
  // The lifetime of entries added by self-service, as written ("8h", "7d");
  // empty: they never expire.
  std::string self_service_ttl;
  // The most self-service entries the rule keeps; 0: no cap.
  int64_t self_service_max = 0;
  // Refused visitors may ask for access from the deny page.
  bool requests = false;
  // The host names whose forward-auth checks this rule judges when they name
  // no proxy: exact names and "*.name", lower-case (store/hosts.h).
  std::vector<std::string> hosts;

  // Neither switch restricts: every client passes.
  bool openAccess() const { return !ip_allowlist && !geo_restrict; }

  bool operator==(const ProxyRule&) const = default;
};

// Proxy name -> rule, as the policy file holds it. A name mapped to nullopt
// holds no rule (null in the file).
using RuleMap = std::map<std::string, std::optional<ProxyRule>, std::less<>>;

// The global settings. File keys: "strictUnlisted", "adminIPs",
// "trustedProxies".
struct Settings {
  bool strict_unlisted = false;
  AllowEntries admin_ips;
  AllowEntries trusted_proxies;

  bool operator==(const Settings&) const = default;
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_MODEL_H_
