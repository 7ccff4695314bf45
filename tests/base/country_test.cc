#include "base/country.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaylock {
namespace {

using Strings = std::vector<std::string>;

TEST(NormalizeCountryListTest, TrimsUppercasesAndKeepsTwoByteCodesOnce) {
  struct Case {
    Strings in;
    Strings out;
  };
  const Case cases[] = {
      {{" de", "DE", "usa", "u", "", "fr "}, {"DE", "FR"}},
      {{"12"}, {"12"}},
      {{}, {}},
      {{"a1", "A1", "\tnl\n"}, {"A1", "NL"}},
      // Unicode white space and upper-casing.
      {{"\xc2\xa0"
        "ch\xe3\x80\x80"},
       {"CH"}},
      {{"\xc3\xa9", "\xc3\x89"}, {"\xc3\x89"}},  // é and É are one two-byte code
      {{"\xc4\xb1\xc4\xb1"}, {"II"}},            // dotless i upper-cases to ASCII I
      {{"a\xc5\xbf"}, {"AS"}},                   // long s upper-cases to S
      {{"\xc3\x9f"}, {"\xc3\x9f"}},              // sharp s has no one-letter upper case
      // An invalid byte counts as U+FFFD, three bytes long.
      {{"\xff", "\xff\xff", "a\xff"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCountryList(c.in), c.out);
}

TEST(CountryAllowedTest, EmptyOrAbsentSetAllowsEverything) {
  const std::vector<std::string> de = {"DE"};
  const std::vector<std::string> none;
  struct Case {
    const char* code;
    const std::vector<std::string>* set;
    bool want;
  };
  const Case cases[] = {
      {"", nullptr, true}, {"XX", nullptr, true}, {"", &none, true},  {" de ", &de, true},
      {"DE", &de, true},   {"", &de, false},      {"FR", &de, false}, {"D E", &de, false},
  };
  for (const Case& c : cases) EXPECT_EQ(countryAllowed(c.code, c.set), c.want) << c.code;
}

// A code a lookup answers is cleaned as the codes of the list are, so the
// same text allowed in a rule allows the answer.
TEST(CountryAllowedTest, AnswersAreCleanedAsListsAre) {
  const char* texts[] = {" de", "\xc3\xa9", "\xc4\xb1\xc4\xb1", "a\xc5\xbf",
                         "\xc2\xa0"
                         "ch\xe3\x80\x80"};
  for (const char* text : texts) {
    const Strings list = normalizeCountryList({text});
    ASSERT_EQ(list.size(), 1u) << text;
    EXPECT_TRUE(countryAllowed(text, &list)) << text;
  }
  const Strings de = {"DE"};
  EXPECT_FALSE(countryAllowed("d\xff", &de));
}

}  // namespace
}  // namespace quaylock
