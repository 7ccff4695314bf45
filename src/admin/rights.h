// What each kind of session may do. An administrator (sign-in not required,
// signed in with the credentials or as an admin account, or an admin API
// key) may do everything; a scoped session (signed in with a proxy's token)
// may list that proxy's rule and add or remove its addresses, and an owner
// (account or API key) the same for each of its proxies. A read-only API key
// may only read, whatever its role. The texts are the 403 replies.
#ifndef QUAYLOCK_ADMIN_RIGHTS_H_
#define QUAYLOCK_ADMIN_RIGHTS_H_

#include <algorithm>
#include <string_view>

#include "admin/sessions.h"

namespace quaylock::admin {

inline constexpr std::string_view kNeedAdminPolicy =
    "Administrator session required to change access policy";
inline constexpr std::string_view kNeedAdminAddRule = "Administrator session required to add rules";
inline constexpr std::string_view kNeedAdminRemoveRule =
    "Administrator session required to remove rules";
inline constexpr std::string_view kNeedAdminRotate =
    "Only an administrator can rotate the allowlist token";
inline constexpr std::string_view kNeedAdminIPAllowlist =
    "Administrator session required to change the IP allowlist";
inline constexpr std::string_view kNeedAdminGeoRestrict =
    "Administrator session required to change geo restrict";
inline constexpr std::string_view kNeedAdminCaddyAuth =
    "Administrator session required to change Caddy forward auth";
inline constexpr std::string_view kNeedAdminRequests =
    "Administrator session required to change access requests";
inline constexpr std::string_view kNeedAdminCountries =
    "Administrator session required to change country restrictions";
inline constexpr std::string_view kNeedAdminSelfService =
    "Administrator session required to change self-service settings";
inline constexpr std::string_view kNeedAdminHosts =
    "Administrator session required to change a rule's hosts";
inline constexpr std::string_view kNeedAdminAudit =
    "Administrator session required to read the activity log";
inline constexpr std::string_view kNeedAdminBans =
    "Administrator session required to manage sign-in bans";
inline constexpr std::string_view kNeedAdminKeys =
    "Administrator session required to manage API keys";
inline constexpr std::string_view kReadOnlyKey = "This API key may only read";
// The replies of the key routes that are not refusals of rights.
inline constexpr std::string_view kKeyExists = "An API key of that name exists";  // 409
inline constexpr std::string_view kUnknownKey = "Unknown API key";                // 404
inline constexpr std::string_view kKeyNotStored =
    "the API key could not be stored; try again shortly";  // 503
inline constexpr std::string_view kKeyNotRevoked =
    "the API key could not be revoked; try again shortly";  // 503
inline constexpr std::string_view kOnlyOwnProxy = "You can only manage your assigned proxy";
// A request naming a proxy without a rule.
inline constexpr std::string_view kUnknownProxy = "Unknown proxy";

inline bool isAdministrator(const SessionInfo& caller) { return !caller.scoped && !caller.owner; }

// Whether the caller may manage the proxy with this (trimmed) name: byte for
// byte its own one, for a scoped session; one of its own, for an owner.
inline bool mayManage(const SessionInfo& caller, std::string_view name) {
  if (caller.scoped) return caller.proxy_name == name;
  if (caller.owner) return std::binary_search(caller.proxies.begin(), caller.proxies.end(), name);
  return true;
}

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_RIGHTS_H_
