#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quaylock::utf8 {
namespace {

TEST(Utf8Test, HiddenCharacters) {
  struct Case {
    std::string text;
    bool hidden;
  };
  const Case cases[] = {
      {"web", false},
      {"w\xc3\xa9"
       "b 1-_.",
       false},                                          // é and ASCII punctuation
      {"\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf", false},  // データ
      {std::string("we\0b", 4), true},                  // NUL
      {"web\t", true},
      {"web\x7f", true},
      {"web\xc2\x85", true},  // U+0085, a C1 control
      {"w\xc2\xad"
       "eb",
       true},                     // soft hyphen (Cf)
      {"web\xe2\x80\x8b", true},  // zero-width space
      {"\xe2\x80\xae"
       "web",
       true},                         // right-to-left override
      {"web\xe2\x81\xa6", true},      // left-to-right isolate
      {"web\xef\xbb\xbf", true},      // byte order mark
      {"web\xe2\x80\xa8", true},      // line separator
      {"web\xe2\x80\xa9", true},      // paragraph separator
      {"web\xf3\xa0\x80\x81", true},  // language tag
      {"web\xff", false},             // invalid byte: not a character
  };
  for (const Case& c : cases) EXPECT_EQ(hasHidden(c.text), c.hidden) << c.text;
}

}  // namespace
}  // namespace quaylock::utf8
