/*
 * Compares written JSON with exact expected text: the quoting of single strings, a Writer in its
 * compact and indented styles, and objects put in key order. Writer calls chain and append in call
 * order, so inside an object each key call comes right before its value.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <map>

#include "base/quote.h"
#include "json/read.h"

namespace quaylock::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  appendQuoted(&out, s);
  return out;
}

TEST(WriteTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"Zürich 東京 😀", "\"Zürich 東京 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << quote(c.in);
}

TEST(WriteTest, CompactForm) {
  Writer w;
  w.beginObject();
  w.key("error").string("a<b");
  w.key("ok").boolean(false);
  w.key("list")
      .beginArray()
      .number(1)
      .number(int64_t{-2})
      .null()
      .beginObject()
      .endObject()
      .endArray();
  w.key("empty").beginArray().endArray();
  w.key("nested").beginObject().key("x").beginArray().string("y").endArray().endObject();
  w.endObject();
  EXPECT_EQ(
      w.text(),
      R"({"error":"a\u003cb","ok":false,"list":[1,-2,null,{}],"empty":[],"nested":{"x":["y"]}})");
}

TEST(WriteTest, IndentedForm) {
  Writer w(Writer::Style::kIndented);
  w.beginObject();
  w.key("strictUnlisted").boolean(false);
  w.key("list")
      .beginArray()
      .beginObject()
      .key("ip")
      .string("10.0.0.1")
      .endObject()
      .string("x")
      .endArray();
  w.key("none").beginArray().endArray();
  w.key("map").beginObject().endObject();
  w.endObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"strictUnlisted\": false,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"ip\": \"10.0.0.1\"\n"
            "    },\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"map\": {}\n"
            "}");
  // Empty containers stay on one line even in the indented style, at the top level as well.
  Writer empty(Writer::Style::kIndented);
  EXPECT_EQ(empty.beginObject().endObject().text(), "{}");
}

TEST(WriteTest, MapsGoInAscendingByteOrder) {
  // Bytes compare as unsigned: Z (0x5a) comes before a (0x61), and the key starting with 0xc3
  // comes last.
  std::map<std::string, bool> m = {
      {"ok", false}, {"error", true}, {"Z", true}, {"\xc3\xa9", true}, {"a", true}};
  Writer w;
  writeSortedObject(w, m, [](Writer& w, bool v) { w.boolean(v); });
  EXPECT_EQ(w.text(), "{\"Z\":true,\"a\":true,\"error\":true,\"ok\":false,\"\xc3\xa9\":true}");

  // Sorting reaches the nested object too, and a number may change its spelling: 1e21 is written
  // as 1e+21.
  auto doc = parseFirst(R"({"ok":false,"error":"x","b":{"z":1,"a":[2.5,1e-7,1e21,0.1]}})");
  EXPECT_EQ(Writer().value(*doc).text(),
            R"({"b":{"a":[2.5,1e-7,1e+21,0.1],"z":1},"error":"x","ok":false})");
}

}  // namespace
}  // namespace quaylock::json
