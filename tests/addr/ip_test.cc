/*
 * Checks how addresses and allowlist entries are read from text, printed, matched, validated and
 * normalized. parseIP folds an IPv4-mapped address into IPv4 and refuses zones, whereas parseAddr
 * keeps both as written and explains a failure. cidrContains takes an address already parsed by
 * parseIP and an entry as text; ipMatchesAllowlist takes text for both and a whole list. The
 * messages are compared in full, so a change of wording fails here.
 */
#include "addr/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaylock::addr {
namespace {

std::vector<std::string> entries(std::initializer_list<const char*> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

TEST(ParseIP, AcceptsExactlyTheAddressForms) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:1.2.3.4", "1.2.3.4"},
      {"::ffff:102:304", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"2001:0DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays 0
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // equal runs: the leftmost
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1", "fe80::1"},
      // Refused.
      {"", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.04", nullptr},
      {"1.2.3", nullptr},
      {"10.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"0x1.2.3.4", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"[::1]", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::ffff:01.2.3.4", nullptr},
      {":1:2", nullptr},
      {"1:", nullptr},
      {"localhost", nullptr},
      {"1.2.3.4/32", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<IP> ip = parseIP(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.text;
    } else {
      // ASSERT leaves the test here, since reading *ip from an empty optional is undefined.
      ASSERT_TRUE(ip.has_value()) << c.text;
      EXPECT_EQ(canonicalText(*ip), c.canonical) << c.text;
    }
  }
  // The parsed values themselves must be equal, not just their printed text.
  EXPECT_EQ(parseIP("1.2.3.4"), parseIP("::ffff:1.2.3.4"));
}

TEST(ParseAddr, KeepsWrittenFamilyAndZoneAndExplainsFailures) {
  struct Case {
    const char* text;
    // The ok flag says which of the two this is.
    const char* result;  // addrText, or the failure message
    bool ok;
  };
  // ::FFFF:0102:0304 is a mapped address in hex, so it prints with a dotted tail: 0x0102 gives 1.2
  // and 0x0304 gives 3.4. Where extra text follows a complete address, the message also quotes the
  // part at which parsing stopped.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      {"2001:DB8::1", "2001:db8::1", true},
      {"banana", "ParseAddr(\"banana\"): unable to parse IP", false},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short", false},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero", false},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")", false},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string", false},
      {"eth0%1", "ParseAddr(\"eth0%1\"): missing IPv6 address", false},
      {"1.2.3.4/24", "ParseAddr(\"1.2.3.4/24\"): unexpected character (at \"/24\")", false},
  };
  for (const Case& c : cases) {
    Result<ParsedAddr> a = parseAddr(c.text);
    // This must stop the test on a mismatch, because the next line picks the value or the error by
    // c.ok, and reading the absent one is undefined.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? addrText(*a) : a.error().message, c.result) << c.text;
  }
}

TEST(ParseIPFromRemote, SplitsHostPortOrCanonicalisesBareAddresses) {
  // A text that splits into host and port gives the host untouched, so [2001:DB8::1]:443 keeps its
  // capitals. One that does not split is parsed whole and printed canonically, so bare 2001:DB8::1
  // becomes lower case. If that fails too, as with "[::1]" or a stray bracket in the port, the
  // input comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:5678", "1.2.3.4"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:DB8::1]:443", "2001:DB8::1"},  // split hosts are kept as written
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"1.2.3.4:", "1.2.3.4"},
      {"localhost:80", "localhost"},
      {":80", ""},
      {"[::1]", "[::1]"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"garbage", "garbage"},
      {"", ""},
      {"[::1]x:80", "[::1]x:80"},
      {"a[b:80", "a[b:80"},
      {"[::1]:8]0", "[::1]:8]0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseIPFromRemote(in), want) << in;
}

TEST(CidrContains, FollowsTheFamilyOfTheNetwork) {
  struct Case {
    const char* entry;
    const char* ip;
    bool contains;
  };
  const Case cases[] = {
      {"1.2.3.4", "::ffff:1.2.3.4", true},
      {"::ffff:1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
      {" 10.0.0.0/8 ", "10.1.2.3", true},
      {"10.0.0.1/8", "10.200.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/08", "10.9.9.9", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "8.8.8.8", false},
      {"::/0", "::ffff:8.8.8.8", false},
      {"::ffff:0.0.0.0/96", "8.8.8.8", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.9.9.9", false},
      {"::ffff:0:0/95", "8.8.8.8", false},  // below /96 it is an IPv6 network
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/31", "1.2.3.5", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"fe80::1%eth0", "fe80::1", false},
      {"banana", "1.2.3.4", false},
      {"", "1.2.3.4", false},
      {"   ", "1.2.3.4", false},
      {"1.2.3.4/", "1.2.3.4", false},
      {"1.2.3.4/+8", "1.2.3.4", false},
      {"1.2.3.4/8/8", "1.2.3.4", false},
      {"::1/129", "::1", false},
  };
  for (const Case& c : cases) {
    std::optional<IP> ip = parseIP(c.ip);
    // The address column must parse, or a false answer would say nothing about the entry.
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(cidrContains(*ip, c.entry), c.contains) << c.entry << " / " << c.ip;
  }
}

TEST(IpMatchesAllowlist, TestsEntriesInOrderAndNeverTrimsTheAddress) {
  // The unusable entry comes first to show that the search goes on past it.
  std::vector<std::string> list = entries({"banana", "192.0.2.0/24", "2001:db8::1"});
  EXPECT_TRUE(ipMatchesAllowlist("192.0.2.55", list));
  EXPECT_TRUE(ipMatchesAllowlist("2001:DB8::1", list));
  EXPECT_FALSE(ipMatchesAllowlist("192.0.3.1", list));
  EXPECT_FALSE(ipMatchesAllowlist("192.0.2.55 ", list));
  // Even the network of all IPv4 addresses does not match, as the trailing space makes the text no
  // address.
  EXPECT_FALSE(ipMatchesAllowlist("1.2.3.4 ", entries({"0.0.0.0/0"})));
  EXPECT_FALSE(ipMatchesAllowlist("1.2.3.4", {}));
}

TEST(ValidateIPCIDR, GivesTheExactMessages) {
  // An empty message means the entry is accepted. Failures with a slash get the longer CIDR
  // message with the input repeated; those without get the short one. Host bits and leading zeros
  // in the length are accepted, but a sign is not, and a twenty-digit length must be refused
  // rather than wrap to a small number.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4", ""},
      {"::1", ""},
      {"10.0.0.0/8", ""},
      {"10.0.0.0/08", ""},
      {"10.0.0.5/24", ""},
      {"::ffff:1.2.3.4/120", ""},
      {"::/0", ""},
      {"01.2.3.4", "invalid IP or CIDR"},
      {"1.2.3", "invalid IP or CIDR"},
      {"localhost", "invalid IP or CIDR"},
      {"fe80::1%eth0", "invalid IP or CIDR"},
      {"", "invalid IP or CIDR"},
      {"10.0.0.0/33", "invalid CIDR: invalid CIDR address: 10.0.0.0/33"},
      {"::1/129", "invalid CIDR: invalid CIDR address: ::1/129"},
      {"1.2.3.4/", "invalid CIDR: invalid CIDR address: 1.2.3.4/"},
      {"1.2.3.4/+8", "invalid CIDR: invalid CIDR address: 1.2.3.4/+8"},
      {"fe80::1%eth0/64", "invalid CIDR: invalid CIDR address: fe80::1%eth0/64"},
      {"1.2.3.4/99999999999999999999",
       "invalid CIDR: invalid CIDR address: 1.2.3.4/99999999999999999999"},
  };
  for (const auto& [text, want] : cases) {
    Status s = validateIPCIDR(text);
    EXPECT_EQ(s ? "" : s.error().message, want) << text;
  }
}

TEST(NormalizeIPList, TrimsAndDropsEmptiesAndExactRepeats) {
  // Trimming comes before the comparison, so " a" and "a" are one entry, kept at its first
  // position.
  EXPECT_EQ(normalizeIPList({" a", "a", "", "b "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normalizeIPList({"10.0.0.1", "10.0.0.1/32", "::1", "0::1", " \t"}),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.1/32", "::1", "0::1"}));
}

}  // namespace
}  // namespace quaylock::addr
