#include "addr/client_ip.h"

#include <optional>

#include "addr/ip.h"
#include "base/utf8.h"

namespace quaylock::addr {

std::string clientIPFromForwardedHeaders(const HeaderLookup& request) {
  for (std::string_view name : {"X-Real-IP", "CF-Connecting-IP", "True-Client-IP"}) {
    std::optional<std::string_view> value = request.header(name);
    if (!value) continue;
    std::string_view trimmed = utf8::trimSpace(*value);
    if (trimmed.empty()) continue;
    std::string host = parseIPFromRemote(trimmed);
    if (host.empty()) continue;
    if (std::optional<IP> ip = parseIP(host)) return canonicalText(*ip);
  }
  std::optional<std::string_view> xff = request.header("X-Forwarded-For");
  if (!xff) return std::string();
  std::string_view rest = utf8::trimSpace(*xff);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view element = utf8::trimSpace(rest.substr(0, comma));
    if (std::optional<IP> ip = parseIP(element)) return canonicalText(*ip);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::string();
}

std::string clientIPFromRequest(const Allowlist& trusted, std::string_view remote_addr,
                                const HeaderLookup& headers) {
  std::string peer = parseIPFromRemote(remote_addr);
  if (trusted.contains(peer)) {
    std::string forwarded = clientIPFromForwardedHeaders(headers);
    if (!forwarded.empty()) return forwarded;
  }
  return peer;
}

}  // namespace quaylock::addr
