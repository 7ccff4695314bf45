/*
 * Looks up each half of a byte in a digit table, so 0x3f comes out as "3f".
 */
#include "base/hex.h"

namespace quaylock {

std::string hexLower(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace quaylock
