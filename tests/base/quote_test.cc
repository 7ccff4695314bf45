/*
 * Checks how text is made visible for messages and how malformed UTF-8 is handled. quote is
 * compared with exact escapes, and the utf8 helpers are tested for trimming, replacing invalid
 * bytes and validation.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace quaylock {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPlainlyVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"10.0.0.1", R"("10.0.0.1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"<b>&'", R"("<b>&'")"},
      // Bytes that are not UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable non-ASCII stays.
      {"Zürich, 東京 😀 \xef\xbf\xbd", "\"Zürich, 東京 😀 \xef\xbf\xbd\""},
      // Not printable: C1 controls, spaces, separators, format characters,
      // private use, noncharacters.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\x8f", R"("\u200f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xe2\x81\xa0", R"("\u2060")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xb7\x90", R"("\ufdd0")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(Utf8Test, TrimSpaceKnowsUnicodeSpaces) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Trimming works on whole characters at both ends and leaves inner spaces alone, as "x y" shows.
  // A stray invalid byte is not white space, so it stays and ends the trimming.
  const Case cases[] = {
      {"  de ", "de"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xe2\x80\x8a\xc2\x85x y\xe2\x80\xa9", "x y"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
      {"x\x80", "x\x80"},
      {"\xff ", "\xff"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::trimSpace(c.in), c.out) << quote(c.in);
}

TEST(Utf8Test, ReplacesEachInvalidByte) {
  // e2 82 begins a three-byte character that never completes. Both bytes are replaced separately,
  // and the z after them survives.
  EXPECT_EQ(utf8::toValid("a\xe2\x82z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  // Above U+10FFFF: four invalid bytes.
  EXPECT_EQ(utf8::toValid("\xf4\x90\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8::toValid("ok \xf0\x9f\x98\x80"), "ok \xf0\x9f\x98\x80");
  // U+10FFFF, the last code point there is.
  EXPECT_TRUE(utf8::isValid("\xf4\x8f\xbf\xbf"));
  // An overlong form: three bytes for a value that fits in one.
  EXPECT_FALSE(utf8::isValid("\xe0\x80\x80"));
}

}  // namespace
}  // namespace quaylock
