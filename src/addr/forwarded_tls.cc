/*
 * Accepts the forwarded "https" claim only from a peer in the trusted list, testing the header
 * first so that other requests skip the address lookup.
 */
#include "addr/forwarded_tls.h"

#include <optional>

#include "addr/ip.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace quaylock::addr {

bool forwardedOverTLS(const Allowlist& trusted, std::string_view remote_addr,
                      const HeaderLookup& headers) {
  std::optional<std::string_view> proto = headers.header("X-Forwarded-Proto");
  if (!proto || !equalsIgnoreCase(utf8::trimSpace(*proto), "https")) return false;
  return trusted.contains(parseIPFromRemote(remote_addr));
}

}  // namespace quaylock::addr
