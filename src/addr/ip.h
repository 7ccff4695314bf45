// Address and network text: parsing to the exact accepted forms, canonical
// text, containment and allowlist matching. Matching allocates nothing.
#ifndef QUAYLOCK_ADDR_IP_H_
#define QUAYLOCK_ADDR_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/model.h"
#include "store/store.h"

namespace quaylock::addr {

// An address in its 16-byte form; IPv4 a.b.c.d is held as ::ffff:a.b.c.d.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool is4in6() const;  // IPv4 or IPv4-mapped
  bool operator==(const IP&) const = default;
};

// Dotted decimal (no leading zeros) or RFC 4291 IPv6 text; no zone, no spaces.
std::optional<IP> parseIP(std::string_view text);
// Dotted decimal for IPv4 and IPv4-mapped, RFC 5952 otherwise.
std::string canonicalText(const IP& ip);

std::string parseIPFromRemote(std::string_view remote);
bool cidrContains(const IP& ip, std::string_view entry);
bool ipMatchesAllowlist(std::string_view ip, const store::ipEntrySlice& entries);
bool globalAdminIPMatches(const store::Store& store, std::string_view ip);
Status validateIPCIDR(std::string_view text);
std::vector<std::string> normalizeIPList(const std::vector<std::string>& texts);

}  // namespace quaylock::addr

#endif  // QUAYLOCK_ADDR_IP_H_
