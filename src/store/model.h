// The policy model: one rule per frp proxy name, and the global settings.
// These are the records of the two files; the comments name their keys.
#ifndef QUAYLOCK_STORE_MODEL_H_
#define QUAYLOCK_STORE_MODEL_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace quaylock::store {

// One allowlisted address or network, stored as the text entered.
// File and reply keys: "ip", "addedAt", "location".
struct AllowEntry {
  std::string ip;
  Time added_at;  // zero time: unknown
  std::string location;

  bool operator==(const AllowEntry&) const = default;
};

using AllowEntries = std::vector<AllowEntry>;

// The rule of one proxy, a value of the policy file's "proxies". Once
// migrated, open_access == !ip_whitelist && !geo_restrict.
// File keys: "ips", "token", "allowedCountries", "ipWhitelist",
// "geoRestrict", "caddyAuth", "openAccess".
struct ProxyRule {
  AllowEntries ips;
  std::string token;
  std::vector<std::string> allowed_countries;  // as stored; normalise before use
  bool ip_whitelist = false;
  bool geo_restrict = false;
  bool caddy_auth = false;
  bool open_access = false;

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
