/*
 * Holds the compiled Allowlist to its answers in two ways: by a table of forms that are easy to
 * get wrong, and by comparison with ipMatchesAllowlist, which is given the entry texts themselves.
 * Both go through compile, which feeds a Builder and turns it into the finished list. For the
 * comparison, Generator draws entries and addresses from a few values that often meet, and the
 * test ends by checking that neither answer was rare.
 */
#include "addr/allowlist.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "addr/ip.h"

namespace quaylock::addr {
namespace {

// Entries that are no network go in like the others and simply match nothing, as the "banana" case
// shows. build is called on an rvalue, so the builder is used up here.
Allowlist compile(const std::vector<std::string>& texts) {
  Allowlist::Builder builder;
  for (const std::string& t : texts) builder.add(t);
  return std::move(builder).build();
}

TEST(Allowlist, EdgeForms) {
  struct Case {
    std::vector<std::string> entries;
    const char* address;
    bool contains;
  };
  const Case cases[] = {
      {{}, "1.2.3.4", false},
      {{"0.0.0.0/0"}, "255.255.255.255", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"::/0"}, "1.2.3.4", false},  // an IPv6 network never holds IPv4
      {{"::/0"}, "::ffff:1.2.3.4", false},
      {{"::/0"}, "2001:db8::1", true},
      {{"::ffff:0:0/96"}, "9.9.9.9", true},
      {{"::ffff:0:0/95"}, "9.9.9.9", false},
      {{"::ffff:10.0.0.0/120"}, "10.0.0.255", true},
      {{"::ffff:10.0.0.0/120"}, "10.0.1.0", false},
      {{"10.0.0.5/32"}, "10.0.0.5", true},
      {{"2001:db8::1/128"}, "2001:db8::1", true},
      {{"2001:db8::1/128"}, "2001:db8::2", false},
      {{"10.0.0.0/08"}, "10.200.0.1", true},  // leading zeros in the length
      {{" 10.0.0.1\t"}, "10.0.0.1", true},    // entries are trimmed
      {{"10.0.0.1"}, " 10.0.0.1", false},     // the address is not
      {{"fe80::1%eth0"}, "fe80::1", false},   // a zone is no entry
      {{"banana", "1.2.3.4/33", "01.2.3.4"}, "1.2.3.4", false},
      {{"::ffff:1.2.3.4"}, "1.2.3.4", true},
      {{"1.2.3.4"}, "::ffff:1.2.3.4", true},
      {{"::1.2.3.4"}, "1.2.3.4", false},
      {{"10.0.0.0/9", "10.128.0.0/9"}, "10.255.255.255", true},  // adjacent, merged
      {{"255.255.255.255"}, "255.255.255.255", true},
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       true},
      {{"10.0.0.0/8"}, "not an address", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile(c.entries).contains(c.address), c.contains)
        << c.address << " in " << ::testing::PrintToString(c.entries);
  }
}

// Texts drawn from a small universe, so that lists overlap, nest and touch
// and addresses fall in, at and just outside their edges.
class Generator {
 public:
  // A fixed seed makes a failure repeatable in the same build; another standard library may draw
  // other numbers from it.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string entry() {
    switch (pick(12)) {
      case 0:
        return v4() + "/" + std::to_string(pick(33));
      case 1:
        return v4();
      case 2:
        return v6() + "/" + std::to_string(pick(129));
      case 3:
        return v6();
      case 4:
        // Lengths 96 to 128, which stand for the IPv4 lengths 0 to 32.
        return "::ffff:" + v4() + "/" + std::to_string(96 + pick(33));
      case 5:
        // Lengths 80 to 95, too short to lie inside the mapped range, so these are IPv6 networks
        // although they are written with an IPv4 address.
        return "::ffff:" + v4() + "/" + std::to_string(80 + pick(16));
      case 6:
        return pick(2) ? "::/0" : "0.0.0.0/0";
      case 7:
        return v4() + "/0" + std::to_string(pick(33));  // leading zero
      case 8:
        return std::string(pick(2) ? " " : "\t") + v4() + (pick(2) ? "/24 " : " ");
      case 9:
        return "fe80::" + std::to_string(pick(3)) + "%eth0";
      case 10: {
        static const char* const kJunk[] = {"",       "banana",     "1.2.3.4/33",
                                            "::/129", "01.2.3.4",   "1.2.3.4/",
                                            "/8",     "1.2.3.4//8", "::ffff:1.2.3"};
        // The 9 has to match the number of strings in kJunk, as do the 8s for the tables of octets
        // and groups below.
        return kJunk[pick(9)];
      }
      default:
        return "::" + v4() + "/" + std::to_string(pick(129));  // IPv4-compatible
    }
  }

  // Prefixes are appended to a string, not added to a temporary: GCC 12 at
  // -O3 warns falsely (-Wrestrict) on a literal plus a temporary string.
  std::string address() {
    // Plain IPv4 has two of the six cases, so it comes up more often than the other forms. The
    // default gives texts that are not addresses and must match nothing.
    switch (pick(6)) {
      case 0:
      case 1:
        return v4();
      case 2:
        return std::string("::ffff:").append(v4());
      case 3:
        return std::string("::").append(v4());
      case 4:
        return v6();
      default:
        return pick(2) ? "junk" : std::string(" ").append(v4());
    }
  }

 private:
  // Both bounds are inclusive, hence n - 1. n must be at least 1, because 0 - 1 wraps round to the
  // largest uint32_t.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  std::string octet() {
    // Values on both sides of a bit edge, such as 127 and 128 or 254 and 255, so that prefixes
    // often part two otherwise equal addresses.
    static const int kOctets[] = {0, 1, 10, 127, 128, 192, 254, 255};
    return std::to_string(kOctets[pick(8)]);
  }
  std::string v4() { return octet() + "." + octet() + "." + octet() + "." + octet(); }
  std::string v6() {
    static const char* const kGroups[] = {"0", "1", "ffff", "8000", "2001", "db8", "fe80", "7fff"};
    std::string text;
    for (int i = 0; i < 8; ++i) {
      if (i > 0) text += ':';
      text += kGroups[pick(8)];
    }
    return text;
  }

  std::mt19937 rng_;
};

TEST(Allowlist, AnswersExactlyAsTheEntryByEntryMatcher) {
  Generator gen(20261215);
  int checked = 0, matched = 0;
  for (int list = 0; list < 4000; ++list) {
    // Sizes run from 0 to 23 again and again, so empty lists are compared too.
    std::vector<std::string> entries(static_cast<size_t>(list % 24));
    for (std::string& e : entries) e = gen.entry();
    const Allowlist compiled = compile(entries);
    for (int i = 0; i < 100; ++i) {
      const std::string address = gen.address();
      const bool want = ipMatchesAllowlist(address, entries);
      // ASSERT ends the test at the first difference; with EXPECT one fault could print many
      // thousands of lines.
      ASSERT_EQ(compiled.contains(address), want)
          << address << " in " << ::testing::PrintToString(entries);
      ++checked;
      matched += want;
    }
  }
  // Both answers must be common, or the comparison proves little.
  EXPECT_GT(matched, checked / 10);
  EXPECT_LT(matched, checked * 9 / 10);
}

}  // namespace
}  // namespace quaylock::addr
