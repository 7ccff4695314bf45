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
// port) and X-Forwarded-For. Empty when none names an address.
//
// Each of the first three names one address, so a request that gives one
// of them on several lines names no client at all: which line is the
// proxy's own is not to be told, and no later header is asked instead.
// X-Forwarded-For lines are one list joined in order (several lines mean
// the same as one comma-joined line), read from the right past the hops in
// `trusted`: each proxy appends the address it was reached from, so the
// first hop that is not a trusted proxy is the client, and whatever is left
// of it the client may have written itself (also when that hop is not an
// address: then none).
std::string clientIPFromForwardedHeaders(const Allowlist& trusted, const HeaderLookup& headers);

// The forwarded client address when the peer (`remote_addr`, "host:port")
// is in `trusted` (the compiled trusted proxy list) and its headers name
// one; the peer's own address when it is not trusted or sends none of
// these headers usably. Empty when a trusted peer's headers name no client
// because one of the single-address headers came on several lines: the
// client is then unknown, never taken to be the proxy.
std::string clientIPFromRequest(const Allowlist& trusted, std::string_view remote_addr,
                                const HeaderLookup& headers);

// Whether the request reached the proxy in front over TLS: the service
// itself speaks plain HTTP, so only a trusted proxy's word counts, as for
// the client address. True when the peer is in `trusted` and X-Forwarded-Proto
// comes on one line only, reading "https" (any case, white space trimmed).
bool forwardedOverTLS(const Allowlist& trusted, std::string_view remote_addr,
                      const HeaderLookup& headers);

}  // namespace quaylock::addr

#endif  // QUAYLOCK_ADDR_CLIENT_IP_H_
