// Base32 (RFC 4648, the A-Z 2-7 alphabet), the form in which authenticator
// apps take TOTP secrets. Written without padding.
#ifndef QUAYLOCK_ACCOUNTS_BASE32_H_
#define QUAYLOCK_ACCOUNTS_BASE32_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quaylock::accounts {

// Upper-case, no "=" padding.
std::string base32Encode(std::span<const uint8_t> bytes);

// Upper or lower case, without padding; nullopt for any other character
// ("=" included) or a length no encoding has (1, 3 or 6 characters past a
// multiple of 8).
std::optional<std::vector<uint8_t>> base32Decode(std::string_view text);

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_BASE32_H_
