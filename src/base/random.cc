/*
 * Draws random bytes from the kernel, with OpenSSL for whatever the kernel did not deliver, and
 * spells them as hexadecimal.
 */
#include "base/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace quaylock {
namespace {

bool fillRandom(unsigned char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    // May deliver fewer bytes than asked, so the loop goes on at buf + got until the buffer is
    // full; a call interrupted by a signal is repeated.
    ssize_t n = getrandom(buf + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // getrandom unavailable: OpenSSL's generator, or nothing at all.
    return RAND_bytes(buf + got, static_cast<int>(size - got)) == 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (!fillRandom(buf.data(), buf.size())) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : buf) {
    // Both halves are written even when zero, so 0x0A becomes 0a and the length stays fixed.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace quaylock
