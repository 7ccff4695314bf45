// Token rules for protocol text (header and cookie names).
#ifndef QUAYLOCK_HTTP_ASCII_H_
#define QUAYLOCK_HTTP_ASCII_H_

#include <array>
#include <string_view>

#include "base/ascii.h"

namespace quaylock::http {

// A "token" character of RFC 9110: what header names and cookie names are
// made of. A table: every header of every reply is checked.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return t;
}();

inline bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_ASCII_H_
