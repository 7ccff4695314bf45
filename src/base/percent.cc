/*
 * Escapes text byte by byte, with the caller's predicate deciding which bytes stay.
 */
#include "base/percent.h"

namespace quaylock {

std::string percentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble comes first: '/' (0x2F) gives 2, then 15, so %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace quaylock
