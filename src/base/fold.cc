#include "base/fold.h"

#include <locale.h>
#include <wctype.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace quaylock {
namespace {

// The capitals of Latin-1, Latin Extended-A, Greek and Cyrillic onto their
// small letters, as Unicode's simple case folding maps them.
char32_t foldCapital(char32_t r) {
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    // Without a case partner in the block, or (long s) one outside it.
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    if (r == 0x178) return 0xFF;  // Ÿ
    // Capitals sit on odd code points in these two runs, on even ones elsewhere.
    const bool odd_capitals = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_capitals) return r % 2 == 1 ? r + 1 : r;
    return r % 2 == 0 ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

// Unicode upper-casing needs the tables of a UTF-8 locale.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

}  // namespace

char32_t foldRune(char32_t r, Fold rules) {
  if (r < 0x80) return static_cast<unsigned char>(asciiLower(static_cast<char>(r)));
  switch (r) {
    case 0x17F:  // long s
      return rules == Fold::kPlaceNames ? r : U's';
    case 0x212A:  // Kelvin sign
      return rules == Fold::kPlaceNames ? r : U'k';
    case 0x130:  // capital I with dot above
    case 0x131:  // dotless i
      return rules == Fold::kAsciiPartners ? U'i' : r;
    default:
      return foldCapital(r);
  }
}

bool equalFold(std::string_view a, std::string_view b, Fold rules) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char x = a[i], y = b[j];
    if (static_cast<unsigned char>(x) < 0x80 && static_cast<unsigned char>(y) < 0x80) {
      if (asciiLower(x) != asciiLower(y)) return false;
      ++i;
      ++j;
      continue;
    }
    const utf8::Rune rx = utf8::decode(a, i);
    const utf8::Rune ry = utf8::decode(b, j);
    if (foldRune(rx.value, rules) != foldRune(ry.value, rules)) return false;
    i += static_cast<size_t>(rx.size);
    j += static_cast<size_t>(ry.size);
  }
  return i == a.size() && j == b.size();
}

std::string foldText(std::string_view text, Fold rules) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(asciiLower(c));
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(text, i);
    utf8::append(&out, foldRune(r.value, rules));
    i += static_cast<size_t>(r.size);
  }
  return out;
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return static_cast<unsigned char>(asciiUpper(static_cast<char>(r)));
  const locale_t loc = utf8Locale();
  if (loc == locale_t(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

}  // namespace quaylock
