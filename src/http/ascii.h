// Token rules for protocol text (header and cookie names).
#ifndef QUAYLOCK_HTTP_ASCII_H_
#define QUAYLOCK_HTTP_ASCII_H_

#include <string_view>

#include "base/ascii.h"

namespace quaylock::http {

// A "token" character of RFC 9110: what header names and cookie names are made of.
inline bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_ASCII_H_
