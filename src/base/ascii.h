// ASCII case helpers for protocol text and codes: no locale involved.
#ifndef QUAYLOCK_BASE_ASCII_H_
#define QUAYLOCK_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace quaylock {

// Maps single letters between A-Z and a-z by arithmetic and builds the string helpers on that, so
// bytes of 0x80 and above pass through unchanged.
inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Changing case never alters a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_ASCII_H_
