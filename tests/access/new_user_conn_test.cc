/*
 * Holds readNewUserConn() to the behaviour of readWithDocument(), which parses the same body and
 * serves as the reference, so no expected values are written down. The fixed bodies are compared
 * as they stand and again after random damage. Two further tests cover what the bodies cannot: the
 * letters that the reader's shortcut for long keys depends on, and nesting near the depth where
 * reading stops.
 */
#include "access/new_user_conn.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "access/read_with_document.h"
#include "base/fold.h"

namespace quaylock::access {
namespace {

using testing::readWithDocument;

// Both readers must agree on whether the body can be read; if neither can, there is nothing more
// to compare, and the errors themselves may differ. The ASSERT leaves only this helper, so the
// calling test goes on unless it checks for failure itself.
void expectSameAsDocument(std::string_view body) {
  const Result<NewUserConnContent> want = readWithDocument(body);
  const Result<NewUserConnContent> got = readNewUserConn(body);
  ASSERT_EQ(got.has_value(), want.has_value()) << body;
  if (!want) return;
  // The two names are compared separately, so a value stored under the wrong one shows up.
  EXPECT_EQ(got->proxy_name, want->proxy_name) << body;
  EXPECT_EQ(got->proxy_name_alt, want->proxy_name_alt) << body;
  EXPECT_EQ(got->remote_addr, want->remote_addr) << body;
}

// Bodies that exercise the reading rules: frps's own, null and wrong kinds
// at every level, spellings and repeats of keys in both orders, type errors
// in values that count and in values that do not, escapes, invalid UTF-8,
// what follows the first value, nesting.
const std::vector<std::string>& bodies() {
  // Built once and shared by two tests, so a body added here is also damaged in 200 rounds.
  // Neighbouring literals join into one string: some bodies use that to span lines, and a
  // forgotten comma would silently merge two of them. The literal ending in \xfe is split before
  // the "b" because the escape would otherwise take that letter as a further hex digit.
  static const std::vector<std::string> kBodies = {
      R"({"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,)"
      R"("run_id":"6fd3c2a4e1b0a9f8"},"proxy_name":"web","proxy_type":"tcp",)"
      R"("remote_addr":"203.0.113.20:51234"}})",
      "",
      "   ",
      "null",
      " null ",
      "{}",
      "[]",
      "1",
      "\"x\"",
      "true",
      "{",
      "}",
      "{\"content\":",
      R"({"content":null})",
      R"({"content":{}})",
      R"({"content":1})",
      R"({"content":"x"})",
      R"({"content":[]})",
      R"({"content":[{"proxy_name":"web"}]})",
      R"({"content":{"proxy_name":"web"}} trailing)",
      R"({"content":{"proxy_name":"web"}}{"content":1})",
      R"(  {"content":{"remote_addr":"1.2.3.4:5"}})",
      R"({"content":{"proxy_name":null,"remote_addr":null,"proxyName":null}})",
      R"({"content":{"proxy_name":1}})",
      R"({"content":{"proxy_name":true}})",
      R"({"content":{"proxy_name":{}}})",
      R"({"content":{"proxy_name":[]}})",
      R"({"content":{"proxy_name":1.5e3}})",
      R"({"content":{"remote_addr":18446744073709551615}})",
      R"({"content":{"proxy_name":"","proxyName":"alt"}})",
      R"({"content":{"PROXY_NAME":"a","Remote_Addr":"b","PROXYNAME":"c"}})",
      R"({"content":{"proxy_name":"a","Proxy_Name":"b"}})",
      R"({"content":{"Proxy_Name":"b","proxy_name":"a"}})",
      R"({"content":{"proxy_name":"a","Proxy_Name":"b","proxy_name":"c"}})",
      R"({"content":{"proxy_name":1,"proxy_name":"a"}})",
      R"({"content":{"proxy_name":"a","proxy_name":1}})",
      R"({"content":{"Proxy_Name":1,"proxy_name":"a"}})",
      R"({"content":{"proxy_name":"a","Proxy_Name":1}})",
      R"({"content":{"proxy_name":"a","Proxy_Name":1,"proxy_name":"c"}})",
      R"({"content":{"proxy_name":"a"},"content":{"remote_addr":"b"}})",
      R"({"content":{"proxy_name":"a"},"Content":{"remote_addr":"b"}})",
      R"({"Content":{"proxy_name":"a"},"content":1})",
      R"({"content":1,"Content":{"proxy_name":"a"}})",
      R"({"content":{"proxy_name":"a"},"CONTENT":{"proxy_name":"b"},"content":1})",
      R"({"content":{"proxy_name":"a"},"content":null})",
      R"({"other":{"proxy_name":1,"content":1},"content":{"x":[1,{"proxy_name":2}]}})",
      R"({"content":{"deep":{"content":{"proxy_name":1}},"proxy_name":"w"}})",
      R"({"content":{"prox\u0079_name":"w\u00e9b","remote_addr":"\ud83d\ude00"}})",
      R"({"content":{"proxy_name":"a\"b\\c\/d\n"}})",
      R"({"content":{"proxy_name":"\ud800"}})",
      "{\"content\":{\"proxy_name\":\"w\xff\xfe"
      "b\",\"remote_addr\":\"\xc3\"}}",
      "{\"content\":{\"proxy_nam\xc3\xa9\":\"x\"}}",
      R"({"content":{"proxy_name":"web",}})",
      R"({"content":{"proxy_name":"web"} // comment
      })",
      R"({"content":{"proxy_name":'web'}})",
      R"({"content":{"proxy_name":"web"})",
      R"({"content":{"proxy_name":"web")",
      R"({"content":{"proxy_name":"we)",
      R"({"content":{"proxy_name":"web"}}   )",
      R"({"content":{"proxy_name":"web","remote_addr":"1.2.3.4:5","remote_addr":"6.7.8.9:1"}})",
      R"({"CONTENT":{"REMOTE_ADDR":"x"}})",
      R"({"contenT":{"proxy_name":"x"},"Content":{"proxy_name":"y"},"contenT":{"proxy_name":"z"}})",
      R"({"content":{"remote_addr":"x","remote_addr":{"a":1},"Remote_addr":"y"}})",
      R"({"content":{"remote_addr":"x","Remote_addr":"y","remote_addr":{"a":1}}})",
      R"({"content":{"proxy_name":"web"},"op":"NewUserConn","version":[1,2,[3]]})",
      R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":1,)"
      R"("content":{"proxy_nameaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":1}})",
  };
  return kBodies;
}

TEST(NewUserConnTest, ReadsAsTheDocumentReaderDoes) {
  for (const std::string& body : bodies()) expectSameAsDocument(body);
}

// The reader skips the folding of keys longer than a name unless the name
// has a letter that something beyond ASCII folds onto: i, k or s.
TEST(NewUserConnTest, OnlyIKAndSHaveFoldPartnersBeyondAscii) {
  // In Unicode the Kelvin sign U+212A folds onto k and takes three bytes in UTF-8, so a key can be
  // longer than the name and still match it. A partner for another letter would make the shortcut
  // drop such a key unread. The loop permits the three letters but does not demand that each has a
  // partner.
  for (char32_t rune = 0x80; rune < 0x30000; ++rune) {
    const char32_t folded = foldRune(rune, Fold::kAsciiPartners);
    if (folded < 0x80) {
      EXPECT_TRUE(folded == U'i' || folded == U'k' || folded == U's')
          << std::hex << static_cast<uint32_t>(rune);
    }
  }
}

TEST(NewUserConnTest, NestingLimitIsTheDocumentReaders) {
  // Two objects enclose the arrays in the first body, so depth 998 gives 1000 levels there, while
  // the bare arrays reach 1000 at depth 1000.
  for (int depth : {990, 998, 999, 1000, 1001}) {
    std::string nested = std::string(depth, '[') + std::string(depth, ']');
    // The arrays sit under a key that is not wanted and before one that is, so the reader has to
    // count levels in values it skips.
    expectSameAsDocument(R"({"content":{"x":)" + nested + R"(,"proxy_name":"w"}})");
    expectSameAsDocument(std::string(depth, '[') + std::string(depth, ']'));
  }
}

// Cut short, bytes changed, bytes put in: whatever the damage, both readers
// agree on whether the body can be read and on what it holds.
TEST(NewUserConnTest, DamagedBodiesReadAsTheDocumentReaderDoes) {
  // The fixed seed repeats the same damage on every run, so a failure can be reproduced. Adding or
  // moving a body changes the damage done to those after it.
  std::mt19937 random(20261215);
  // Mostly characters that mean something in JSON or in the key names, plus two bytes that break
  // UTF-8, so that a change is likely to hit a reading rule.
  const std::string alphabet = "{}[]\":,\\ nul0-1.eE+tru\xff\xc3_PpRr";
  for (const std::string& body : bodies()) {
    // An empty body is left out because the position is taken modulo its size.
    for (int round = 0; round < 200 && !body.empty(); ++round) {
      std::string damaged = body;
      const int changes = 1 + static_cast<int>(random() % 3);
      // Checked again for each change, since a cut at position 0 empties the string; the empty
      // result is still compared.
      for (int c = 0; c < changes && !damaged.empty(); ++c) {
        const size_t at = random() % damaged.size();
        switch (random() % 3) {
          case 0:
            damaged.resize(at);
            break;
          case 1:
            damaged[at] = alphabet[random() % alphabet.size()];
            break;
          default:
            damaged.insert(at, 1, alphabet[random() % alphabet.size()]);
        }
      }
      expectSameAsDocument(damaged);
      // Needed because a failed ASSERT in the helper returns only from there; without it one fault
      // could be reported for thousands of bodies.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quaylock::access
