/*
 * Fills a buffer with random bytes from the kernel, or from OpenSSL when that fails, and returns
 * it as hex or not at all.
 */
#include "base/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/hex.h"

namespace quaylock {
namespace {

bool fillRandom(unsigned char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    // May deliver fewer bytes than asked for, so the loop carries on from `got`.
    ssize_t n = getrandom(buf + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // A signal came before any byte was delivered: ask again.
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
  return hexLower(buf.data(), buf.size());
}

}  // namespace quaylock
