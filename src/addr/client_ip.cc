/*
 * Derives the client address of a request, and whether it came over TLS, from the peer address and
 * the proxy headers. clientIPFromRequest checks the peer against `trusted` before it passes the
 * headers to clientIPFromForwardedHeaders. The latter makes no such check itself, so any other
 * caller has to do it first. An empty result from it makes clientIPFromRequest fall back to the
 * peer.
 */
#include "addr/client_ip.h"

#include <optional>

#include "addr/ip.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace quaylock::addr {

std::string clientIPFromForwardedHeaders(const Allowlist& trusted, const HeaderLookup& request) {
  for (std::string_view name : {"X-Real-IP", "CF-Connecting-IP", "True-Client-IP"}) {
    std::optional<std::string_view> value = request.header(name);
    if (!value) continue;
    std::string_view trimmed = utf8::trimSpace(*value);
    if (trimmed.empty()) continue;
    std::string host = parseIPFromRemote(trimmed);
    // Text that is not host and port comes back unchanged, so parseIP must still reject it; a bad
    // value only moves on to the next header.
    if (host.empty()) continue;
    if (std::optional<IP> ip = parseIP(host)) return canonicalText(*ip);
  }
  std::optional<std::string_view> xff = request.header("X-Forwarded-For");
  if (!xff) return std::string();
  std::string_view rest = utf8::trimSpace(*xff);
  std::optional<IP> nearest;  // the leftmost trusted hop seen so far
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view element =
        utf8::trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (element.empty()) continue;
    std::optional<IP> ip = parseIP(element);
    if (!ip) return std::string();
    if (!trusted.contains(*ip)) return canonicalText(*ip);
    // For addresses a, b, c with b and c trusted, "a, b, c" passes c, then b, and returns a.
    nearest = ip;
  }
  // Every hop a trusted proxy: the first of them is where it began.
  return nearest ? canonicalText(*nearest) : std::string();
}

std::string clientIPFromRequest(const Allowlist& trusted, std::string_view remote_addr,
                                const HeaderLookup& headers) {
  std::string peer = parseIPFromRemote(remote_addr);
  if (trusted.contains(peer)) {
    std::string forwarded = clientIPFromForwardedHeaders(trusted, headers);
    if (!forwarded.empty()) return forwarded;
  }
  return peer;
}

bool forwardedOverTLS(const Allowlist& trusted, std::string_view remote_addr,
                      const HeaderLookup& headers) {
  std::optional<std::string_view> proto = headers.header("X-Forwarded-Proto");
  if (!proto || !equalsIgnoreCase(utf8::trimSpace(*proto), "https")) return false;
  return trusted.contains(parseIPFromRemote(remote_addr));
}

}  // namespace quaylock::addr
