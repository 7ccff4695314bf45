/*
 * Decodes, checks, repairs and encodes UTF-8, and classifies code points. decode() is the one
 * place that judges whether bytes are valid; the functions that walk a text advance by the size it
 * returns. That size is at least 1 even for an invalid byte, so the loops end on any input. The
 * text need not be valid or end in a zero byte.
 */
#include "base/utf8.h"

namespace quaylock::utf8 {

Rune decode(std::string_view text, size_t pos) {
  constexpr Rune kInvalid{kReplacement, 1, false};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t left = text.size() - pos;
  // The length is compared before the byte is read, so a sequence cut off by the end of the text
  // is invalid and nothing past the end is touched.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && byte(pos + i) >= lo && byte(pos + i) <= hi;
  };
  // C0 and C1 are left out because they could only begin overlong forms. C3 A9 decodes as 3 << 6 |
  // 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kInvalid;
    return {char32_t((b0 & 0x1F) << 6 | (byte(pos + 1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs A0.. (no overlong), ED needs ..9F (no surrogate).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kInvalid;
    return {char32_t((b0 & 0x0F) << 12 | (byte(pos + 1) & 0x3F) << 6 | (byte(pos + 2) & 0x3F)), 3,
            true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90.. (no overlong), F4 needs ..8F (at most U+10FFFF).
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kInvalid;
    return {char32_t((b0 & 0x07) << 18 | (byte(pos + 1) & 0x3F) << 12 |
                     (byte(pos + 2) & 0x3F) << 6 | (byte(pos + 3) & 0x3F)),
            4, true};
  }
  // Reached by bytes that cannot start a sequence: 80..C1 and F5..FF.
  return kInvalid;
}

bool isValid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Shortcut for ASCII, with the same outcome as decode().
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decode(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void append(std::string* out, char32_t rune) {
  // Replaced before the length is chosen, so the substitute is encoded by the three-byte branch
  // below.
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) rune = kReplacement;
  if (rune < 0x80) {
    out->push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out->push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

std::string toValid(std::string_view text) {
  std::string out;
  // A first estimate; the string grows beyond it when invalid bytes, one byte each, turn into
  // three-byte replacements.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = decode(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      append(&out, kReplacement);
    }
    i += r.size;
  }
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Rune r = decode(text, begin);
    // An invalid byte is not white space: it ends the trimming and stays in the result.
    if (!r.valid || !isSpace(r.value)) break;
    begin += r.size;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = decode(text, start);
    // The decoded code point must reach exactly to `end`. In "a" followed by a space and a stray
    // 80 byte, stepping back lands on the space, whose size of 1 falls short of the end, so the
    // stray byte and the space both stay.
    if (!r.valid || start + r.size != end || !isSpace(r.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool isFormat(char32_t r) {
  // From the Unicode character database.
  static constexpr char32_t kFormat[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  // A plain scan over inclusive ranges; unlike the table in quote.cc, this one does not depend on
  // its order.
  for (const auto& range : kFormat) {
    if (r >= range[0] && r <= range[1]) return true;
  }
  return false;
}

bool isHidden(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;  // Cc
  if (r == 0x2028 || r == 0x2029) return true;            // Zl, Zp
  return isFormat(r);
}

bool hasHidden(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Rune r = decode(text, i);
    // Invalid bytes are passed over and do not count as hidden.
    if (r.valid && isHidden(r.value)) return true;
    i += static_cast<size_t>(r.size);
  }
  return false;
}

}  // namespace quaylock::utf8
