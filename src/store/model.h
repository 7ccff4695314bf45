// The policy model: one rule per frp proxy name, and the global settings.
#ifndef QUAYLOCK_STORE_MODEL_H_
#define QUAYLOCK_STORE_MODEL_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace quaylock::store {

// One allowlisted address or network, stored as the text entered.
struct whitelistIPEntry {
  std::string IP;
  Time AddedAt;  // zero time: unknown
  std::string Location;

  bool operator==(const whitelistIPEntry&) const = default;
};

using ipEntrySlice = std::vector<whitelistIPEntry>;

// The rule of one proxy. Once migrated, OpenAccess == !IPWhitelist && !GeoRestrict.
struct proxyRule {
  ipEntrySlice IPs;
  std::string Token;
  std::vector<std::string> AllowedCountries;  // as stored; normalise before use
  bool IPWhitelist = false;
  bool GeoRestrict = false;
  bool CaddyAuth = false;
  bool OpenAccess = false;

  bool operator==(const proxyRule&) const = default;
};

// Proxy name -> rule. A name mapped to nullopt holds no rule (null in the file).
using RuleMap = std::map<std::string, std::optional<proxyRule>, std::less<>>;

struct Settings {
  bool StrictUnlisted = false;
  ipEntrySlice AdminIPs;
  ipEntrySlice TrustedProxies;

  bool operator==(const Settings&) const = default;
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_MODEL_H_
