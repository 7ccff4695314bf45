// The client address of a request: the network peer, or the address a
// trusted reverse proxy forwards in its headers.
#ifndef QUAYLOCK_ADDR_CLIENT_IP_H_
#define QUAYLOCK_ADDR_CLIENT_IP_H_

#include <string>
#include <string_view>

#include "http/request.h"
#include "store/store.h"

namespace quaylock::addr {

// Whether an entry of the settings' trusted proxy list holds the address
// text (not trimmed; a text that is not an address is never trusted).
bool trustedProxyMatches(const store::Store& store, std::string_view ip);

// Canonical text of the client address named by the first usable one of
// X-Real-IP, CF-Connecting-IP, True-Client-IP (an address, optionally with a
// port) and X-Forwarded-For (its leftmost bare address); only the first line
// of each header counts. Empty when none names an address.
std::string clientIPFromForwardedHeaders(const http::Request& request);

// The forwarded client address when the peer is a trusted proxy and its
// headers name one; otherwise the peer's own address.
std::string clientIPFromRequest(const store::Store& store, const http::Request& request);

}  // namespace quaylock::addr

#endif  // QUAYLOCK_ADDR_CLIENT_IP_H_
