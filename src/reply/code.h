// What a check came to: every outcome of the access decision and of the two
// endpoints that ask it has a code. Replies, log lines and explanations are
// made from the code (and its detail), never from a message's words.
#ifndef QUAYLOCK_REPLY_CODE_H_
#define QUAYLOCK_REPLY_CODE_H_

#include <cstdint>
#include <string_view>

namespace quaylock::reply {

enum class Code : uint8_t {
  // Let through.
  kAdminAddress,    // the client is a global admin address
  kNoRule,          // no rule for the proxy, strict mode off
  kTrustedProxy,    // a trusted reverse proxy connecting to a caddyAuth rule (frp)
  kOpenRule,        // the rule restricts nothing
  kListed,          // the client matched the allowlist, no country restriction
  kCountryAllowed,  // the client's country is allowed
  kGeoDisabled,     // a country restriction while geolocation is off
  kCaddyAuthOff,    // forward-auth for a rule that does not use it
  kOtherOperation,  // an frp plugin operation other than NewUserConn
  // Refused.
  kStrictUnlisted,     // no rule for the proxy, strict mode on
  kNoAddressesListed,  // IP allowlisting on, but the list is empty
  kNotListed,          // not on the allowlist
  kNoCountries,        // country restriction on, but no countries set
  kCountryRefused,     // the client's country is not allowed (detail: the code)
  kGeoFailed,          // the country could not be found (detail: why)
  kNoClientAddress,    // frp: remote_addr names no address
  kInvalidBody,        // frp: the request body does not read
  kUntrustedPeer,      // forward-auth asked by a peer that is not a trusted proxy
  kProxyMissing,       // forward-auth without the "proxy" query parameter
  kUnknownProxy,       // forward-auth for a proxy without a rule
  kClientMissing,      // forward-auth without a forwarded client address
  kEarlyData,          // forward-auth on TLS early data, client not yet known
  kStalePolicy,        // let through by a policy that may be stale for too long
};

inline constexpr int kCodeCount = static_cast<int>(Code::kStalePolicy) + 1;

// Whether the code lets the client through.
constexpr bool allows(Code code) { return code <= Code::kOtherOperation; }

// A stable snake-case name ("not_listed"), for metrics, logs and
// explanations.
std::string_view codeName(Code code);

}  // namespace quaylock::reply

#endif  // QUAYLOCK_REPLY_CODE_H_
