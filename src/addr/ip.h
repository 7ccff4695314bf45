// Address and network text: parsing to the exact accepted forms, canonical
// text, containment and allowlist matching. Matching allocates nothing.
//
// Accepted address text: IPv4 dotted decimal (four fields 0..255, no leading
// zeros) or IPv6 in the RFC 4291 forms (optionally ending in dotted IPv4).
// No zone, no white space. Network text: an address, "/", and one or more
// decimal digits; at most 32 after an address in dotted decimal, 128 otherwise.
#ifndef QUAYLOCK_ADDR_IP_H_
#define QUAYLOCK_ADDR_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// An address as written, for callers that must tell the written forms apart
// (a.b.c.d and ::ffff:a.b.c.d) or accept a zone.
struct ParsedAddr {
  IP ip;
  bool written_v4 = false;  // written in dotted decimal
  std::string_view zone;    // after "%", IPv6 only; a view into the parsed text
};

// Parses the accepted address forms and, for IPv6, an optional zone. On
// failure the message names the text and the cause:
//   ParseAddr("banana"): unable to parse IP
Result<ParsedAddr> parseAddr(std::string_view text);

// Text of a parsed address that keeps its written family: dotted decimal for
// IPv4, RFC 5952 for IPv6 (::ffff:a.b.c.d for the IPv4-mapped ones), and
// "%zone" appended when there is a zone.
std::string addrText(const ParsedAddr& addr);

// A network in prefix notation. Bits beyond the prefix are kept as written
// and ignored by containment.
struct Network {
  IP ip;
  int bits = 0;
  bool written_v4 = false;

  // Whether it is an IPv4 network: written in dotted decimal, or IPv4-mapped
  // with /96 or more. It then holds only IPv4 addresses, any other network
  // only addresses that are not IPv4 or IPv4-mapped.
  bool isV4() const { return written_v4 || (ip.is4in6() && bits >= 96); }
  // The prefix length in its own family: ::ffff:a.b.c.d/N is IPv4 /(N-96).
  int familyBits() const { return isV4() && !written_v4 ? bits - 96 : bits; }
};

// Parses "address/digits" (the address without a zone).
std::optional<Network> parseNetwork(std::string_view text);

// Containment within the network's family (see Network::isV4).
bool networkContains(const Network& net, const IP& ip);

// Host part of a peer's "host:port" / "[v6]:port" text as written; a bare
// address in canonical text; otherwise the input unchanged.
std::string parseIPFromRemote(std::string_view remote);

// parseIPFromRemote without a copy where none is needed: a view into
// `remote`, or into `*storage` when the text had to be rewritten.
std::string_view remoteHost(std::string_view remote, std::string* storage);

// Whether the entry text (trimmed here) is this address or a network that
// holds it. Texts that parse as neither hold nothing.
bool cidrContains(const IP& ip, std::string_view entry);

// Whether some entry holds the address text (not trimmed), entry by entry.
// The reference for Allowlist, which gives the same answers in a fraction
// of the time.
bool ipMatchesAllowlist(std::string_view ip, std::span<const std::string> entries);

// Checks an entry text (already trimmed by the caller): "invalid IP or CIDR",
// or "invalid CIDR: invalid CIDR address: <text>" for a bad network.
Status validateIPCIDR(std::string_view text);

// Trimmed texts without empty ones and byte-for-byte duplicates, in order of
// first appearance. Checks nothing else.
std::vector<std::string> normalizeIPList(const std::vector<std::string>& texts);

}  // namespace quaylock::addr

#endif  // QUAYLOCK_ADDR_IP_H_
