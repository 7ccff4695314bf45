// The signed value the deny page puts in its request form, so that a
// request cannot be posted blind: an HMAC-SHA-256 over the proxy, the
// client address the check decided on and the time, under a secret that
// lives only in this process's memory. A pass is good for one proxy and
// one address, for a few minutes.
#ifndef QUAYLOCK_REQUESTS_PASS_H_
#define QUAYLOCK_REQUESTS_PASS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace quaylock::requests {

// How long a pass is taken after the page that carried it was made.
inline constexpr std::chrono::seconds kPassLifetime{300};

class PassSigner {
 public:
  // `secret`: raw bytes, at least 32 of them.
  explicit PassSigner(std::string secret) : secret_(std::move(secret)) {}
  // With a fresh random secret; nullopt when the system has no randomness.
  static std::optional<PassSigner> withRandomSecret();

  // "<unix seconds>.<64 hex digits>".
  std::string mint(std::string_view proxy, std::string_view address, Time now) const;
  // Whether `pass` was minted here for this proxy and address less than
  // kPassLifetime before `now` (and not more than a little after it: clocks
  // step).
  bool verify(std::string_view pass, std::string_view proxy, std::string_view address,
              Time now) const;

 private:
  std::string macOf(std::string_view proxy, std::string_view address, int64_t seconds) const;

  std::string secret_;
};

}  // namespace quaylock::requests

#endif  // QUAYLOCK_REQUESTS_PASS_H_
