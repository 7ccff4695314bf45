// The client address of a request: the network peer, or the address a
// trusted reverse proxy forwards in its headers.
#ifndef QUAYLOCK_ADDR_CLIENT_IP_H_
#define QUAYLOCK_ADDR_CLIENT_IP_H_

#include <string>
#include <string_view>

#include "addr/allowlist.h"
#include "base/headers.h"

namespace quaylock::addr {

// Canonical text of the client address named by the first usable one of
// X-Real-IP, CF-Connecting-IP, True-Client-IP (an address, optionally with a
// port) and X-Forwarded-For (its leftmost bare address); only the first line
// of each header counts. Empty when none names an address.
std::string clientIPFromForwardedHeaders(const HeaderLookup& headers);

// The forwarded client address when the peer (`remote_addr`, "host:port")
// is in `trusted` (the compiled trusted proxy list) and its headers name
// one; otherwise the peer's own address.
std::string clientIPFromRequest(const Allowlist& trusted, std::string_view remote_addr,
                                const HeaderLookup& headers);

}  // namespace quaylock::addr

#endif  // QUAYLOCK_ADDR_CLIENT_IP_H_
