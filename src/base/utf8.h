// UTF-8 decoding with the replacement rules used everywhere in the service:
// each byte that does not start a valid sequence counts as one invalid byte.
#ifndef QUAYLOCK_BASE_UTF8_H_
#define QUAYLOCK_BASE_UTF8_H_

#include <string>
#include <string_view>

namespace quaylock::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacement for an invalid byte
  int size;        // bytes taken: 1..4; 1 for an invalid byte
  bool valid;      // false: the byte at the position is not valid UTF-8
};

// Decodes the code point starting at text[pos] (pos < text.size()). Overlong
// forms, surrogates and values above U+10FFFF are invalid.
Rune decode(std::string_view text, size_t pos);

bool isValid(std::string_view text);

// Appends the UTF-8 encoding of `rune` (a surrogate or an out-of-range value
// is encoded as U+FFFD).
void append(std::string* out, char32_t rune);

// The text with every invalid byte replaced by U+FFFD.
std::string toValid(std::string_view text);

// Unicode white space: ASCII \t \n \v \f \r and space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t rune);

// The text without white space at either end.
std::string_view trimSpace(std::string_view text);

// Whether the code point is a format character (Cf): zero-width spaces and
// joiners, direction marks and overrides, the byte order mark, tags ...
bool isFormat(char32_t rune);

// Whether the code point is one a reader cannot see or that breaks a line:
// a control character (Cc), a format character (isFormat), or the line or
// paragraph separator.
bool isHidden(char32_t rune);

// Whether the text holds such a code point.
bool hasHidden(std::string_view text);

}  // namespace quaylock::utf8

#endif  // QUAYLOCK_BASE_UTF8_H_
