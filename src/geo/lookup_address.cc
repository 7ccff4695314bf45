#include "geo/lookup_address.h"

#include <string>
#include <vector>

#include "base/utf8.h"

namespace quaylock::geo {
namespace {

// Addresses that can have no public location: loopback, multicast,
// unspecified, private and link-local, and any address with a zone (it
// names a local interface). IPv4 networks hold the IPv4-mapped forms too;
// only 0.0.0.0 and :: themselves count as unspecified.
bool hasPublicLocation(const addr::ParsedAddr& a) {
  if (!a.zone.empty()) return false;
  static const std::vector<addr::Network> kNoLocation = [] {
    std::vector<addr::Network> nets;
    for (std::string_view text :
         {"127.0.0.0/8", "::1/128", "224.0.0.0/4", "ff00::/8", "10.0.0.0/8", "172.16.0.0/12",
          "192.168.0.0/16", "fc00::/7", "169.254.0.0/16", "fe80::/10"}) {
      nets.push_back(*addr::parseNetwork(text));
    }
    return nets;
  }();
  static const addr::IP kZeroV4 = *addr::parseIP("0.0.0.0");
  if (a.written_v4 ? a.ip == kZeroV4 : a.ip == addr::IP{}) return false;
  for (const addr::Network& net : kNoLocation) {
    if (addr::networkContains(net, a.ip)) return false;
  }
  return true;
}

}  // namespace

Result<LookupAddress> checkLookupAddress(std::string_view ip) {
  std::string_view text = utf8::trimSpace(ip);
  if (text.empty()) return fail("empty IP");
  Result<addr::ParsedAddr> parsed = addr::parseAddr(text);
  if (!parsed) return fail("invalid IP: " + parsed.error().message);
  if (!hasPublicLocation(*parsed)) {
    return fail("IP " + std::string(text) + " is not a public routable address");
  }
  return LookupAddress{text, *parsed};
}

}  // namespace quaylock::geo
