#include "base/fold.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/utf8.h"

namespace quaylock {
namespace {

// One row per pair of texts, with what each of the three rules says.
TEST(EqualFoldTest, EachRuleReachesAsFarAsItSays) {
  struct Case {
    std::string a, b;
    bool simple, ascii_partners, place_names;
  };
  const Case cases[] = {
      {"", "", true, true, true},
      {"json", "JSON", true, true, true},
      {"Json", "jsonx", false, false, false},
      {"json", "jso", false, false, false},
      {"a_b", "A_B", true, true, true},
      {"a", "_", false, false, false},
      // Letters that fold onto ASCII ones: long s and the Kelvin sign.
      {"j\u017Fon", "json", true, true, false},
      {"\u212Aey", "key", true, true, false},
      // The Turkish i's have ASCII case partners but no simple folding.
      {"\u0130p", "ip", false, true, false},
      {"\u0131p", "IP", false, true, false},
      {"\u0130", "\u0131", false, true, false},
      // Latin-1: capitals fold, the multiplication sign and micro sign do not.
      {"M\u00DCNCHEN", "m\u00FCnchen", true, true, true},
      {"\u00D7", "\u00F7", false, false, false},
      {"\u00B5", "\u03BC", false, false, false},
      {"\u00DF", "ss", false, false, false},
      // Latin Extended-A: capitals on even code points, then on odd ones
      // (U+0139..U+0148, U+0179..U+017E), and Y with diaeresis in Latin-1.
      {"\u0100\u0102", "\u0101\u0103", true, true, true},
      {"\u0139\u0147\u017D", "\u013A\u0148\u017E", true, true, true},
      {"\u0178", "\u00FF", true, true, true},
      {"\u0138", "\u0139", false, false, false},
      {"\u0149", "\u014A", false, false, false},
      // Greek and Cyrillic capitals; final sigma stays apart from sigma.
      {"\u0391\u03A3\u03A9", "\u03B1\u03C3\u03C9", true, true, true},
      {"\u03C2", "\u03C3", false, false, false},
      {"\u0401\u0410\u042F", "\u0451\u0430\u044F", true, true, true},
      // Other scripts are compared as they are.
      {"\u0531", "\u0561", false, false, false},
      {"\u6771\u4EAC", "\u6771\u4EAC", true, true, true},
      // An invalid byte is U+FFFD: never a letter, equal to another one.
      {"\xff", "\xfe", true, true, true},
      {"\xff", "\uFFFD", true, true, true},
      {"j\xffon", "json", false, false, false},
      {"\xc3", "\xc3\x89", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b, Fold::kSimple), c.simple) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.a, c.b, Fold::kAsciiPartners), c.ascii_partners) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.a, c.b, Fold::kPlaceNames), c.place_names) << c.a << " / " << c.b;
    // Folding is symmetric.
    EXPECT_EQ(equalFold(c.b, c.a, Fold::kSimple), c.simple) << c.b << " / " << c.a;
    // Folded texts are equal exactly when the texts compare equal, and are
    // valid UTF-8, so searching them byte for byte finds what equalFold would.
    for (const auto& [rules, equal] :
         {std::pair{Fold::kSimple, c.simple}, std::pair{Fold::kAsciiPartners, c.ascii_partners},
          std::pair{Fold::kPlaceNames, c.place_names}}) {
      const std::string fa = foldText(c.a, rules), fb = foldText(c.b, rules);
      EXPECT_EQ(fa == fb, equal) << c.a << " / " << c.b;
      EXPECT_TRUE(utf8::isValid(fa)) << c.a;
    }
  }
}

TEST(UpperRuneTest, OneCodePointToOne) {
  struct Case {
    char32_t in, out;
  };
  const Case cases[] = {
      {U'a', U'A'},     {U'Z', U'Z'}, {U'1', U'1'}, {0xE9, 0xC9},  // é
      {0x131, U'I'},                                               // dotless i
      {0x17F, U'S'},                                               // long s
      {0xDF, 0xDF},      // sharp s has no one-letter upper case
      {0x3C2, 0x3A3},    // final sigma
      {0x212A, 0x212A},  // the Kelvin sign is a capital already
      {0xFFFD, 0xFFFD},
  };
  for (const Case& c : cases)
    EXPECT_EQ(upperRune(c.in), c.out) << std::hex << static_cast<uint32_t>(c.in);
}

}  // namespace
}  // namespace quaylock
