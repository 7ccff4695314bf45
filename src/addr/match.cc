// Containment and entry-by-entry matching; nothing here allocates.
#include <cstring>

#include "addr/ip.h"
#include "base/utf8.h"

namespace quaylock::addr {
namespace {

// Whether the first `bits` bits of the two 16-byte forms are equal.
bool prefixEqual(const IP& a, const IP& b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// Splits host and port as network peers are written. The host is a view
// into `text`; false when the text does not split.
bool splitHostPort(std::string_view text, std::string_view* host) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t open_from = 0, close_from = 0;
  if (text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    *host = text.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    *host = text.substr(0, colon);
    if (host->find(':') != std::string_view::npos) return false;
  }
  if (text.find('[', open_from) != std::string_view::npos) return false;
  if (text.find(']', close_from) != std::string_view::npos) return false;
  return true;
}

}  // namespace

bool networkContains(const Network& net, const IP& ip) {
  if (net.isV4() != ip.is4in6()) return false;
  // A network written in dotted decimal counts its bits after the 96-bit
  // IPv4-mapped prefix, which both sides share.
  int bits = net.written_v4 ? 96 + net.bits : net.bits;
  return prefixEqual(net.ip, ip, bits);
}

std::string_view remoteHost(std::string_view remote, std::string* storage) {
  if (remote.empty()) return remote;
  std::string_view host;
  if (splitHostPort(remote, &host)) return host;
  if (std::optional<IP> ip = parseIP(remote)) {
    *storage = canonicalText(*ip);
    return *storage;
  }
  return remote;
}

std::string parseIPFromRemote(std::string_view remote) {
  std::string storage;
  std::string_view host = remoteHost(remote, &storage);
  if (host.data() == storage.data()) return storage;
  return std::string(host);
}

bool cidrContains(const IP& ip, std::string_view entry) {
  entry = utf8::trimSpace(entry);
  if (entry.empty()) return false;
  if (entry.find('/') == std::string_view::npos) {
    std::optional<IP> other = parseIP(entry);
    return other && *other == ip;
  }
  std::optional<Network> net = parseNetwork(entry);
  return net && networkContains(*net, ip);
}

bool ipMatchesAllowlist(std::string_view ip, std::span<const std::string> entries) {
  std::optional<IP> parsed = parseIP(ip);
  if (!parsed) return false;
  for (const std::string& e : entries) {
    if (cidrContains(*parsed, e)) return true;
  }
  return false;
}

}  // namespace quaylock::addr
