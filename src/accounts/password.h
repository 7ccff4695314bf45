// Password hashes: Argon2id through libsodium's crypto_pwhash_str, whose
// text ("$argon2id$v=19$m=…,t=…,p=1$salt$hash") carries its own parameters
// and salt, so a hash made with other parameters still verifies.
#ifndef QUAYLOCK_ACCOUNTS_PASSWORD_H_
#define QUAYLOCK_ACCOUNTS_PASSWORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quaylock::accounts {

// The cost of one hash and of one verify, which every sign-in pays: two
// passes over 19 MiB (the smallest Argon2id setting commonly recommended),
// some 10 ms of one core and 19 MiB while it runs. A burst of sign-ins then
// cannot exhaust the memory of the blocking pool's few threads, while a
// guess against a stolen file still costs the same.
inline constexpr uint64_t kOpsLimit = 2;
inline constexpr size_t kMemLimit = size_t{19} << 20;

// The shortest password the CLI takes.
inline constexpr size_t kMinPasswordLength = 12;

// Makes libsodium ready; once at start, before any thread hashes. Fails
// only when the system has no usable random source.
Status initCrypto();

// A new hash of `password` with a fresh salt. Fails only when the memory
// for it cannot be had.
Result<std::string> hashPassword(std::string_view password);

// Whether `password` is the one `hash` was made of. A hash libsodium does
// not know the form of never matches.
bool verifyPassword(std::string_view hash, std::string_view password);

// Whether `hash` was made with other parameters than the ones above, so that
// it should be made again at the next good sign-in.
bool needsRehash(std::string_view hash);

// Whether `hash` has the form of an Argon2id hash text.
bool isArgon2idHash(std::string_view hash);

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_PASSWORD_H_
