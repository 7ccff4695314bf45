/*
 * Turns arbitrary bytes into one double-quoted string for logs and messages. quote() walks the
 * text with utf8::decode, copies what isPrintable() accepts and chooses an escape for the rest.
 * isPrintable() combines plain range checks, utf8::isFormat and a binary search in a sorted table.
 * No state is kept between calls.
 */
#include "base/quote.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace quaylock {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Non-ASCII code points that are not printable, sorted, besides the format
// characters (utf8::isFormat): C1 controls, spaces other than U+0020, line
// and paragraph separators, surrogates, private use areas and the
// noncharacters.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},    {0x2028, 0x2029},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFFFE, 0xFFFF}, {0xF0000, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, so small values are padded with zeros: 0x7 with
// two digits is shifted by 4, then by 0, and gives 07.
void appendHex(std::string* out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
}

const char* shortEscape(char32_t c) {
  static constexpr struct {
    char32_t c;
    const char* escape;
  } kShort[] = {{'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
                {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
  for (const auto& s : kShort) {
    if (s.c == c) return s.escape;
  }
  return nullptr;
}

}  // namespace

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune > 0x10FFFF) return false;
  // Every plane ends in two noncharacters.
  if ((rune & 0xFFFE) == 0xFFFE) return false;
  if (utf8::isFormat(rune)) return false;
  // The search finds the first range that starts after the rune, so the range before it is the
  // sole candidate. U+2005 steps back to 2000..200A and is refused; U+2010 steps back to the same
  // range, lies past its end and is printable. The table must stay sorted and free of overlaps.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), rune,
                             [](char32_t r, const Range& range) { return r < range.first; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return rune > it->last;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    utf8::Rune r = utf8::decode(text, i);
    if (!r.valid) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(text[i]), 2);
      // Moves on by one byte, so decoding starts afresh at the very next byte.
      i += 1;
      continue;
    }
    char32_t c = r.value;
    // Tested before isPrintable(), which accepts both characters and would let them through
    // without a backslash.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      out.append(text.substr(i, r.size));
    } else if (const char* esc = shortEscape(c)) {
      out += esc;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(&out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(&out, c, 4);
    } else {
      out += "\\U";
      appendHex(&out, c, 8);
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace quaylock
