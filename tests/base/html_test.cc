/*
 * Checks that htmlEscaped and appendHTMLEscaped agree on one table of inputs, in which other
 * bytes, even NUL and invalid UTF-8, pass through unchanged.
 */
#include "base/html.h"

#include <gtest/gtest.h>

#include <string>

namespace quaylock {
namespace {

TEST(HTMLEscapeTest, ReplacesOnlyTheFiveCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b'c<d>e\"f/g=h`\xC3\xA9", "a&amp;b&#39;c&lt;d&gt;e&#34;f/g=h`\xC3\xA9"},
      {"&amp;", "&amp;amp;"},  // escaped again, not recognised
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {std::string("a\0b\xff", 4), std::string("a\0b\xff", 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(htmlEscaped(c.in), c.out) << c.in;
    // Starts with text in place, to show that appending keeps it.
    std::string appended = "kept";
    appendHTMLEscaped(appended, c.in);
    EXPECT_EQ(appended, "kept" + c.out) << c.in;
  }
}

}  // namespace
}  // namespace quaylock
