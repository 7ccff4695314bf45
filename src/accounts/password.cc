/*
 * Wraps libsodium's password hashing, passing string views in and turning its status codes into
 * results. Hashing makes sure of the library first; verifyPassword and needsRehash copy the stored
 * hash into a fixed, terminated buffer.
 */
#include "accounts/password.h"

#include <sodium.h>

namespace quaylock::accounts {

Status initCrypto() {
  // A static local is initialised once even when threads race, and later calls reuse its result, a
  // failure included.
  static const int status = sodium_init();
  // 1: it was made ready before, which is as good.
  if (status < 0) return fail("libsodium could not be initialised");
  return {};
}

Result<std::string> hashPassword(std::string_view password) {
  if (Status ready = initCrypto(); !ready) return std::unexpected(ready.error());
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail("not enough memory to hash the password");
  }
  return std::string(out);
}

bool verifyPassword(std::string_view hash, std::string_view password) {
  // libsodium reads a terminated string of at most STRBYTES - 1 characters.
  if (hash.size() >= crypto_pwhash_STRBYTES) return false;
  char text[crypto_pwhash_STRBYTES] = {};
  hash.copy(text, hash.size());
  return crypto_pwhash_str_verify(text, password.data(), password.size()) == 0;
}

bool needsRehash(std::string_view hash) {
  // True for a hash that is too long, and below for one libsodium cannot parse, as its -1 counts
  // as nonzero.
  if (hash.size() >= crypto_pwhash_STRBYTES) return true;
  char text[crypto_pwhash_STRBYTES] = {};
  hash.copy(text, hash.size());
  return crypto_pwhash_str_needs_rehash(text, kOpsLimit, kMemLimit) != 0;
}

bool isArgon2idHash(std::string_view hash) {
  return hash.size() < crypto_pwhash_STRBYTES && hash.starts_with(crypto_pwhash_STRPREFIX);
}

}  // namespace quaylock::accounts
