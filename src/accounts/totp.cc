/*
 * Makes and checks one-time codes. TotpVerifier::verify asks matchTotpStep which time step a code
 * belongs to, and that compares it with totpCode for each step in the window. A match must then be
 * claimed in the used steps, which hold the last step per account, before the code is accepted.
 */
#include "accounts/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>

#include "accounts/base32.h"

namespace quaylock::accounts {

std::string totpCode(std::span<const uint8_t> secret, int64_t step, int digits) {
  std::array<uint8_t, 8> counter{};
  uint64_t value = static_cast<uint64_t>(step);
  // Big-endian, as HOTP wants it: step 1 becomes seven zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i, value >>= 8) counter[static_cast<size_t>(i)] = value & 0xff;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(), counter.size(),
       mac, &mac_size);
  // RFC 4226's dynamic truncation: 31 bits from the offset the last nibble
  // names.
  const unsigned offset = mac[mac_size - 1] & 0x0f;
  // An HMAC-SHA-1 is 20 bytes and the offset at most 15, so offset + 3 is at most 18, inside it.
  uint32_t bin = (uint32_t{mac[offset]} & 0x7f) << 24 | uint32_t{mac[offset + 1]} << 16 |
                 uint32_t{mac[offset + 2]} << 8 | uint32_t{mac[offset + 3]};
  std::string code(static_cast<size_t>(digits), '0');
  // Fills from the right with the lowest digits: at 6 digits, 1234567 gives "234567" and 42 gives
  // "000042".
  for (int i = digits - 1; i >= 0; --i, bin /= 10) {
    code[static_cast<size_t>(i)] = static_cast<char>('0' + bin % 10);
  }
  return code;
}

std::string newTotpSecret() {
  std::array<uint8_t, kTotpSecretBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return base32Encode(bytes);
}

std::string otpauthURI(std::string_view account, std::string_view base32_secret) {
  // Account names are of characters a URI path takes as they are.
  std::string uri = "otpauth://totp/quaylock:";
  uri += account;
  uri += "?secret=";
  uri += base32_secret;
  uri += "&issuer=quaylock";
  return uri;
}

Result<bool> MemoryUsedSteps::claim(std::string_view account, int64_t step) {
  base::MutexLock lock(mu_);
  auto it = last_.find(account);
  if (it == last_.end()) {
    last_.emplace(std::string(account), step);
    return true;
  }
  // After step 100 is used, 99 and 100 are refused and 101 is taken.
  if (it->second >= step) return false;
  it->second = step;
  return true;
}

std::optional<int64_t> matchTotpStep(std::span<const uint8_t> secret, std::string_view code,
                                     int64_t unix_seconds, int digits) {
  // The comparison below reads code.size() bytes of both strings, so the lengths must agree first.
  if (code.size() != static_cast<size_t>(digits)) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int64_t now = totpStep(unix_seconds);
  std::optional<int64_t> matched;
  for (int64_t step = now - kTotpDrift; step <= now + kTotpDrift; ++step) {
    const std::string expected = totpCode(secret, step, digits);
    // If two steps share a code, the later one is kept.
    if (CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0) matched = step;
  }
  return matched;
}

TotpOutcome TotpVerifier::verify(std::string_view account, std::span<const uint8_t> secret,
                                 std::string_view code, int64_t unix_seconds, int digits) {
  const std::optional<int64_t> matched = matchTotpStep(secret, code, unix_seconds, digits);
  if (!matched) return TotpOutcome::kWrong;
  // Only a matching code is claimed, so wrong guesses do not use up a step.
  Result<bool> claimed = used_.claim(account, *matched);
  if (!claimed) return TotpOutcome::kUnavailable;
  return *claimed ? TotpOutcome::kAccepted : TotpOutcome::kReused;
}

}  // namespace quaylock::accounts
