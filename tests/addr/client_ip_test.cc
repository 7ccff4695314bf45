/*
 * Checks how a request's client address is worked out from its peer and its forwarding headers.
 * Each row of kCases is made into an http::Request and put to two functions:
 * clientIPFromForwardedHeaders, which reads the headers whoever the peer is, and
 * clientIPFromRequest, which heeds them for a trusted peer and otherwise gives the peer's own
 * address. Another test cuts one X-Forwarded-For list into lines in every possible way and expects
 * the same answer. The last ones cover the trusted list itself and X-Forwarded-Proto, which needs
 * a trusted peer as well.
 */
#include "addr/client_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/request.h"

namespace quaylock::addr {
namespace {

// No texts give a list that holds no address, which makes any peer untrusted, as in the first row
// of kCases.
Allowlist compile(const std::vector<const char*>& texts) {
  Allowlist::Builder builder;
  for (const char* t : texts) builder.add(t);
  return std::move(builder).build();
}

// The two expected values differ where the headers are not heeded or name nobody. An empty
// forwarded value usually goes with the peer's address as client; both are empty where a trusted
// peer sends a single-address header on several lines.
struct Case {
  const char* name;
  const char* peer;
  std::vector<const char*> trusted;
  // A list of pairs and not a map, because a name may occur twice and the order of the lines
  // counts.
  std::vector<std::pair<const char*, const char*>> headers;
  // Found without asking whether the peer is trusted: the first row has an untrusted peer and
  // still expects the header's address here.
  const char* forwarded;  // clientIPFromForwardedHeaders
  // When this is the peer's address it comes without port or brackets, even if it is no address at
  // all: somehost:80 gives somehost.
  const char* client;     // clientIPFromRequest
};

const Case kCases[] = {
    {"untrusted peer: headers ignored",
     "203.0.113.50:1234",
     {},
     {{"X-Real-IP", "198.51.100.1"}},
     "198.51.100.1",
     "203.0.113.50"},
    {"trusted, bare address",
     "10.0.0.5:1234",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "203.0.113.7"}},
     "203.0.113.7",
     "203.0.113.7"},
    {"trusted, address with port",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "203.0.113.7:4711"}},
     "203.0.113.7",
     "203.0.113.7"},
    {"trusted, bracketed IPv6 with port",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "[2001:DB8::7]:443"}},
     "2001:db8::7",
     "2001:db8::7"},
    {"trusted, IPv4-mapped",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", " ::ffff:203.0.113.7 "}},
     "203.0.113.7",
     "203.0.113.7"},
    {"not an address: next header",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "none"}, {"CF-Connecting-IP", "198.51.100.1"}},
     "198.51.100.1",
     "198.51.100.1"},
    {"True-Client-IP after the others",
     "10.0.0.5:1",
     {"10.0.0.5"},
     {{"True-Client-IP", "198.51.100.3"}, {"CF-Connecting-IP", ""}},
     "198.51.100.3",
     "198.51.100.3"},
    {"X-Real-IP before X-Forwarded-For",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "203.0.113.7"}},
     "203.0.113.7",
     "203.0.113.7"},
    {"two addresses in X-Real-IP",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "203.0.113.7, 198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2"}},
     "198.51.100.2",
     "198.51.100.2"},
    {"X-Forwarded-For read from the right past trusted hops",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "none, 198.51.100.1, 10.0.0.5"}},
     "198.51.100.1",
     "198.51.100.1"},
    {"what the client wrote left of its hop is ignored",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "198.51.100.66, 203.0.113.9, 10.0.0.7"}},
     "203.0.113.9",
     "203.0.113.9"},
    {"every hop trusted: the first of them",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}},
     "10.0.0.1",
     "10.0.0.1"},
    {"a hop that is not an address names no client",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "203.0.113.9, 198.51.100.1:5000, 10.0.0.7"}},
     "",
     "10.0.0.5"},
    {"empty elements are passed over",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "203.0.113.9, , 10.0.0.7,"}},
     "203.0.113.9",
     "203.0.113.9"},
    {"X-Forwarded-For of commas only",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", " , ,, "}},
     "",
     "10.0.0.5"},
    // Several X-Forwarded-For lines are one list, joined in order.
    {"a proxy's appended line names the client",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "9.9.9.9"}},
     "9.9.9.9",
     "9.9.9.9"},
    {"a trusted hop's appended line is passed over",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "198.51.100.66, 203.0.113.9"}, {"x-forwarded-for", "10.0.0.7"}},
     "203.0.113.9",
     "203.0.113.9"},
    {"a trusted hop in the first line, the client in the last",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "10.0.0.7"}, {"X-Forwarded-For", "198.51.100.1, 10.0.0.8"}},
     "198.51.100.1",
     "198.51.100.1"},
    {"every hop on every line trusted: the first of them",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", ""}, {"X-Forwarded-For", "10.0.0.2"}},
     "10.0.0.1",
     "10.0.0.1"},
    {"a hop that is not an address on an earlier line",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Forwarded-For", "none"}, {"X-Forwarded-For", "10.0.0.7"}},
     "",
     "10.0.0.5"},
    // A single-address header on several lines names no client, and
    // nothing else is asked in its place: not the next header, not the peer.
    {"X-Real-IP on two lines",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "bad"}, {"X-Real-IP", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2"}},
     "",
     ""},
    {"X-Real-IP twice with the same address",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "198.51.100.1"}, {"x-real-ip", "198.51.100.1"}},
     "",
     ""},
    {"a later header on two lines spoils a usable first one",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "203.0.113.7"},
      {"True-Client-IP", "198.51.100.1"},
      {"True-Client-IP", "198.51.100.2"}},
     "",
     ""},
    {"an untrusted peer's repeated headers: its own address",
     "203.0.113.50:1",
     {"10.0.0.0/8"},
     {{"CF-Connecting-IP", "198.51.100.1"}, {"CF-Connecting-IP", "198.51.100.2"}},
     "",
     "203.0.113.50"},
    {"header names ignore case",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"x-real-ip", "203.0.113.7"}},
     "203.0.113.7",
     "203.0.113.7"},
    {"trusted peer without headers", "10.0.0.5:1", {"10.0.0.0/8"}, {}, "", "10.0.0.5"},
    {"zone never parses",
     "10.0.0.5:1",
     {"10.0.0.0/8"},
     {{"X-Real-IP", "[fe80::1%eth0]:443"}},
     "",
     "10.0.0.5"},
    {"IPv6 peer",
     "[2001:db8::5]:9",
     {"2001:db8::/64"},
     {{"X-Real-IP", "203.0.113.7"}},
     "203.0.113.7",
     "203.0.113.7"},
    {"unparsable peer is not trusted",
     "somehost:80",
     {"0.0.0.0/0", "::/0"},
     {{"X-Real-IP", "203.0.113.7"}},
     "203.0.113.7",
     "somehost"},
};

TEST(ClientIP, ResolvesPeerTrustAndForwardedHeaders) {
  for (const Case& c : kCases) {
    const Allowlist trusted = compile(c.trusted);
    http::Request req;
    req.setRemoteAddr(c.peer);
    // Adds a line without replacing an earlier one of the same name; the rows with repeated
    // headers depend on that.
    for (const auto& [name, value] : c.headers) req.addHeader(name, value);
    EXPECT_EQ(clientIPFromForwardedHeaders(trusted, req), c.forwarded) << c.name;
    // The peer is passed with its port, so the function has to split that off before it looks in
    // the trusted list.
    EXPECT_EQ(clientIPFromRequest(trusted, req.remoteAddr(), req), c.client) << c.name;
  }
}

// Several X-Forwarded-For lines mean what their comma-joined line means,
// however the list is cut into lines.
TEST(ClientIP, ForwardedForLinesReadAsTheirJoinedLine) {
  const Allowlist trusted = compile({"10.0.0.0/8"});
  // One list for each way the walk can end: at a client behind two trusted hops, with trusted hops
  // only, at a hop that is no address, and with empty elements in between.
  const char* const lists[] = {
      "198.51.100.66, 203.0.113.9, 10.0.0.7, 10.0.0.8",
      "10.0.0.1, 10.0.0.2, 10.0.0.3",
      "203.0.113.9, none, 10.0.0.7, 10.0.0.8",
      " , 203.0.113.9 ,, 10.0.0.1, ",
  };
  // The copy is intended: it makes a std::string of the literal, which find and substr below need.
  for (const std::string list : lists) {
    std::vector<std::string> elements;
    // Splits at commas and keeps spaces and empty elements, so that joining the parts again gives
    // the list unchanged; the last list yields five elements, one of them empty. At the end comma
    // is npos, and the huge count this gives substr is cut to what is left.
    for (size_t start = 0;;) {
      const size_t comma = list.find(',', start);
      elements.push_back(list.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    http::Request joined;
    joined.addHeader("X-Forwarded-For", list);
    // The answer for the whole list on one line is the measure; the table above checks such
    // answers for themselves.
    const std::string want = clientIPFromForwardedHeaders(trusted, joined);
    // Each bit of `cuts` ends a line after that element.
    for (unsigned cuts = 0; cuts < (1u << (elements.size() - 1)); ++cuts) {
      // Starts with one empty line, so that back() is valid for the first element.
      std::vector<std::string> lines{""};
      for (size_t i = 0; i < elements.size(); ++i) {
        lines.back() += elements[i];
        if (i + 1 == elements.size()) break;
        // The shift binds tighter than the &, so this tests bit i. With cuts = 5, binary 101, the
        // elements a, b, c, d become the lines "a", "b,c" and "d".
        if ((cuts >> i & 1) != 0) {
          lines.emplace_back();
        } else {
          // The comma is written back where no line ends; at a cut the line break stands in for
          // it.
          lines.back() += ",";
        }
      }
      http::Request split;
      // Lines have to go in from first to last, as the walk from the right begins at the end of
      // the last one.
      for (const std::string& line : lines) split.addHeader("X-Forwarded-For", line);
      EXPECT_EQ(clientIPFromForwardedHeaders(trusted, split), want) << list << " cut " << cuts;
    }
  }
}

TEST(TrustedProxies, NeedAnAddressInTheList) {
  // A default-made list holds nothing, so without any setting no peer is trusted.
  EXPECT_FALSE(Allowlist().contains("10.0.0.5"));
  const Allowlist trusted = compile({"10.0.0.0/8"});
  EXPECT_TRUE(trusted.contains("10.0.0.5"));
  // The mapped form counts as the IPv4 address it carries. Spaces are not trimmed from an address,
  // though they are from an entry.
  EXPECT_TRUE(trusted.contains("::ffff:10.0.0.5"));
  EXPECT_FALSE(trusted.contains(" 10.0.0.5"));
  EXPECT_FALSE(trusted.contains("11.0.0.5"));
}

// The Secure cookie rests on this: only a trusted proxy's word counts.
TEST(ForwardedOverTLS, OnlyATrustedPeerSaysHTTPS) {
  struct Case {
    const char* peer;
    // One element for each header line. "https, http" is a single line whose value is not https,
    // and two lines are refused even when they agree.
    std::vector<const char*> proto;
    bool tls;
  };
  const Case cases[] = {
      {"10.0.0.5:1", {"https"}, true},
      {"10.0.0.5:1", {" HTTPS "}, true},
      {"[::ffff:10.0.0.5]:1", {"https"}, true},
      {"10.0.0.5:1", {}, false},
      {"10.0.0.5:1", {"http"}, false},
      {"10.0.0.5:1", {"https, http"}, false},
      // On several lines one is not the proxy's word: none is believed.
      {"10.0.0.5:1", {"http", "https"}, false},
      {"10.0.0.5:1", {"https", "http"}, false},
      {"10.0.0.5:1", {"https", "https"}, false},
      {"203.0.113.50:1", {"https"}, false},
  };
  const Allowlist trusted = compile({"10.0.0.0/8"});
  for (const Case& c : cases) {
    http::Request req;
    req.setRemoteAddr(c.peer);
    for (const char* value : c.proto) req.addHeader("X-Forwarded-Proto", value);
    // The test for empty below keeps front() from being called on a vector without elements, which
    // would be undefined.
    EXPECT_EQ(forwardedOverTLS(trusted, req.remoteAddr(), req), c.tls)
        << c.peer << " " << (c.proto.empty() ? "-" : c.proto.front());
  }
}

}  // namespace
}  // namespace quaylock::addr
