// Time-based one-time codes (RFC 6238 over RFC 4226's HOTP): HMAC-SHA-1 of
// the 30 s time step, 6 digits, one step of clock drift either way; each
// code is taken once.
#ifndef QUAYLOCK_ACCOUNTS_TOTP_H_
#define QUAYLOCK_ACCOUNTS_TOTP_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace quaylock::accounts {

inline constexpr int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;
// Steps either side of the current one a code is still taken from: the
// clocks of a phone and of the server disagree by a few seconds.
inline constexpr int64_t kTotpDrift = 1;
// A new secret's bytes (160 bits, as RFC 4226 recommends); a secret in the
// users file has at least kTotpMinSecretBytes (128 bits, its minimum).
inline constexpr size_t kTotpSecretBytes = 20;
inline constexpr size_t kTotpMinSecretBytes = 16;

// The time step of a moment in seconds since the epoch.
inline int64_t totpStep(int64_t unix_seconds) { return unix_seconds / kTotpStepSeconds; }

// The HOTP code of `step` with `digits` digits (6 to 8), zero-padded.
std::string totpCode(std::span<const uint8_t> secret, int64_t step, int digits = kTotpDigits);

// The step of the window around `unix_seconds` whose code `code` is, or
// nullopt (not digits, or no step's code). Every step of the window is
// computed and compared, so the time taken does not tell which one matched.
std::optional<int64_t> matchTotpStep(std::span<const uint8_t> secret, std::string_view code,
                                     int64_t unix_seconds, int digits = kTotpDigits);

// A fresh random secret of kTotpSecretBytes, in base32.
std::string newTotpSecret();

// The URI an authenticator app reads from a QR code:
// otpauth://totp/quaylock:NAME?secret=SECRET&issuer=quaylock.
std::string otpauthURI(std::string_view account, std::string_view base32_secret);

// The last time step whose code each account used: a code of that step or
// an earlier one is refused, so an overheard code cannot be used again.
// Held in memory here; instances that share sign-ins need a store they all
// see, behind the same call. Claimed only for accounts that exist, so that
// it holds one step per account at most.
class UsedSteps {
 public:
  virtual ~UsedSteps() = default;
  // Records `step` as used by `account` when no step at or after it was
  // used yet, atomically; answers whether it was recorded. A shared store
  // that cannot be reached answers an error, and the code is refused.
  virtual Result<bool> claim(std::string_view account, int64_t step) = 0;
};

class MemoryUsedSteps : public UsedSteps {
 public:
  Result<bool> claim(std::string_view account, int64_t step) override;

 private:
  base::Mutex mu_;
  std::map<std::string, int64_t, std::less<>> last_ GUARDED_BY(mu_);
};

enum class TotpOutcome {
  kAccepted,
  kWrong,        // not the code of any step in the window (or not digits)
  kReused,       // the code of a step already used (or older than one used)
  kUnavailable,  // the used steps could not be consulted
};

class TotpVerifier {
 public:
  explicit TotpVerifier(UsedSteps& used) : used_(used) {}

  // Checks `code` against the steps around `unix_seconds`; a match is
  // claimed for `account` before it is accepted.
  TotpOutcome verify(std::string_view account, std::span<const uint8_t> secret,
                     std::string_view code, int64_t unix_seconds, int digits = kTotpDigits);

 private:
  UsedSteps& used_;
};

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_TOTP_H_
