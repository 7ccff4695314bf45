// DNS names as allowlist entries may hold them. An entry is either an
// address, a network or such a name; the name rules keep the three apart
// ("10.0.0.1" and "1.2.3.4/8" are never names).
#ifndef QUAYLOCK_DNS_NAME_H_
#define QUAYLOCK_DNS_NAME_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quaylock::dns {

// A DNS name an allowlist entry may hold: letters, digits, hyphens and dots
// only; at least one dot; labels of 1..63 characters not starting or ending
// with a hyphen; 253 characters at most; no trailing dot; the last label not
// all digits (so "10.0.0.1" or "1.2.3.4/8" are never names). No scheme, port,
// wildcard, underscore or space.
bool isHostname(std::string_view text);

// The same, with a message for the one who typed it, e.g.
// "home..example: not an IP address, network or DNS name".
Status validateHostname(std::string_view text);

// Names compare case-insensitively: the table key of a name (lower case).
std::string nameKey(std::string_view name);

}  // namespace quaylock::dns

#endif  // QUAYLOCK_DNS_NAME_H_
