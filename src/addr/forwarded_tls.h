// Whether a request reached the service over TLS. The service itself speaks
// plain HTTP; a reverse proxy that terminates TLS says so in
// X-Forwarded-Proto, and only a trusted proxy's word is taken, as for the
// client address.
#ifndef QUAYLOCK_ADDR_FORWARDED_TLS_H_
#define QUAYLOCK_ADDR_FORWARDED_TLS_H_

#include <string_view>

#include "addr/allowlist.h"
#include "base/headers.h"

namespace quaylock::addr {

// True when the peer (`remote_addr`, "host:port") is in `trusted` and the
// first X-Forwarded-Proto is "https" (any case, white space trimmed).
bool forwardedOverTLS(const Allowlist& trusted, std::string_view remote_addr,
                      const HeaderLookup& headers);

}  // namespace quaylock::addr

#endif  // QUAYLOCK_ADDR_FORWARDED_TLS_H_
