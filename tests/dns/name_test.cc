/*
 * Feeds literal texts to the helpers for names, server lists and addresses, and compares what
 * comes back with literal expectations. Two of the tests walk a table of cases, so a new rule is
 * mostly one new row, and the loop below the table applies the same checks to each row. Two
 * functions are checked on the same text where they have to agree: isHostname with
 * validateHostname, and parseServers with parseServer. The tests share no state and can run in any
 * order.
 */
#include "dns/name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addr/ip.h"
#include "dns/servers.h"
#include "dns/table.h"

namespace quaylock::dns {
namespace {

// What an entry may hold as a name, and the texts that must stay addresses,
// networks or nothing at all.
TEST(IsHostname, AcceptsOnlyDnsNames) {
  const std::string label63(63, 'a');
  // Three full labels with their dots take 3 * 64 = 192 characters, which leaves 61 for the last
  // label: 253 in all.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // The row that adds one more "b" makes the last label 62 long, still within 63, so only the
  // total length can refuse it.
  ASSERT_EQ(longest.size(), 253u);
  const struct {
    std::string text;
    bool name;
  } cases[] = {
      {"home.example.net", true},
      {"HOME.Example.NET", true},
      {"a.b", true},
      {"my-home1.dyn.example", true},
      {"1.2.3.example", true},
      {"123.example.com2", true},  // the last label is not all digits
      {"xn--bcher-kva.example", true},
      {label63 + ".example", true},
      {longest, true},
      {"", false},
      {"localhost", false},  // no dot
      {"home..example", false},
      {".home.example", false},
      {"home.example.", false},  // a trailing dot
      {"-home.example", false},
      {"home-.example", false},
      {"home.-example", false},
      {std::string(64, 'a') + ".example", false},
      {longest + "b", false},
      {"10.0.0.1", false},
      {"1.2.3.4/8", false},
      {"2001:db8::1", false},
      {"10.0.0.0/8", false},
      {"home.example.123", false},
      {"http://home.example", false},
      {"home.example:8080", false},
      {"*.example.net", false},
      {"_dmarc.example.net", false},
      {"home .example", false},
      {" home.example", false},
      {"home.example\n", false},
      {"h\xc3\xb6me.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHostname(c.text), c.name) << '"' << c.text << '"';
    const Status valid = validateHostname(c.text);
    // Addresses and networks fail here too, although the message lists them as acceptable; code
    // that takes all three forms has to test for those separately.
    EXPECT_EQ(valid.has_value(), c.name) << '"' << c.text << '"';
    if (!valid) {
      EXPECT_EQ(valid.error().message, c.text + ": not an IP address, network or DNS name");
    }
  }
}

TEST(NameKey, CaseVariantsAreOneName) {
  // Only letters change: digits, hyphens and dots come through as they were.
  EXPECT_EQ(nameKey("Home.EXAMPLE.net"), "home.example.net");
  EXPECT_EQ(nameKey("home.example.net"), nameKey("HOME.example.NET"));
  EXPECT_EQ(nameKey("a-1.b"), "a-1.b");
}

// DNS_SERVERS: each item in the forms operators write, read back as one
// form the resolver parses again; the error names the bad item.
TEST(ParseServers, ReadsEachFormOrNamesTheBadItem) {
  const std::string forms = " is not a DNS server (an IP address, ip:port, or [IPv6 address]:port)";
  const struct {
    std::string list;
    std::vector<std::string> servers;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", {}, ""},
      {" , ", {}, ""},
      {"192.0.2.53", {"192.0.2.53:53"}, ""},
      {" 192.0.2.53:5353 ,, [2001:DB8::53]:53,2001:db8::1",
       {"192.0.2.53:5353", "[2001:db8::53]:53", "[2001:db8::1]:53"},
       ""},
      {"[::1]", {"[::1]:53"}, ""},
      {"127.0.0.1:65535", {"127.0.0.1:65535"}, ""},
      {"192.0.2.53,dns.example:53", {}, R"("dns.example:53")" + forms},
      {"192.0.2.53:0", {}, R"("192.0.2.53:0")" + forms},
      {"192.0.2.53:65536", {}, R"("192.0.2.53:65536")" + forms},
      {"192.0.2.53:", {}, R"("192.0.2.53:")" + forms},
      {"192.0.2.53:5x", {}, R"("192.0.2.53:5x")" + forms},
      {"[192.0.2.53]:53", {}, R"("[192.0.2.53]:53")" + forms},
      {"[2001:db8::1]53", {}, R"("[2001:db8::1]53")" + forms},
      {"[2001:db8::1", {}, R"("[2001:db8::1")" + forms},
      {"fe80::1%eth0", {}, R"("fe80::1%eth0")" + forms},
      {"192.0.2.0/24", {}, R"("192.0.2.0/24")" + forms},
  };
  for (const auto& c : cases) {
    Result<std::vector<std::string>> got = parseServers(c.list);
    // The error text decides, not the server list, because a list of blanks and commas is accepted
    // and yields no servers.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.list << ": " << got.error().message;
      EXPECT_EQ(*got, c.servers) << c.list;
      // The normalized form must itself be valid input: "2001:db8::1" becomes "[2001:db8::1]:53",
      // which parseServer has to accept.
      for (const std::string& s : *got) EXPECT_TRUE(parseServer(s).has_value()) << s;
    } else {
      ASSERT_FALSE(got.has_value()) << c.list;
      // One bad item refuses the whole list, even after a good one, and only the bad item is
      // quoted.
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(AddressTexts, IPv4FirstSortedWithoutRepeats) {
  std::vector<addr::IP> ips;
  for (const char* t : {"2001:db8::7", "203.0.113.7", "::ffff:198.51.100.2", "2001:db8::1",
                        "203.0.113.7", "198.51.100.2", "10.0.0.1"}) {
    ips.push_back(*addr::parseIP(t));
  }
  EXPECT_EQ(addressTexts(ips), (std::vector<std::string>{"10.0.0.1", "198.51.100.2", "203.0.113.7",
                                                         "2001:db8::1", "2001:db8::7"}));
  EXPECT_TRUE(addressTexts({}).empty());
}

}  // namespace
}  // namespace quaylock::dns
