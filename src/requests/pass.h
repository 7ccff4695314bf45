// The signed value the deny page puts in its request form, so that a
// request cannot be posted blind: an HMAC-SHA-256 over the proxy, the
// client address the check decided on and the time, under a secret that
// lives in this process's memory (with etcd, one the instances share, so
// that a page made by one can be posted to another). A pass is good for one
// proxy and one address, for a few minutes.
//
// Thread safety: every member may be called from any thread.
#ifndef QUAYLOCK_REQUESTS_PASS_H_
#define QUAYLOCK_REQUESTS_PASS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_slot.h"
#include "base/time.h"

namespace quaylock::requests {

// How long a pass is taken after the page that carried it was made.
inline constexpr std::chrono::seconds kPassLifetime{300};

// A fresh random secret (64 hexadecimal digits); nullopt when the system
// has no randomness.
std::optional<std::string> randomPassSecret();

class PassSigner {
 public:
  // With no secret yet: nothing is minted or taken until setSecret().
  PassSigner() = default;
  // `secret`: raw bytes, at least 32 of them.
  explicit PassSigner(std::string secret) { setSecret(std::move(secret)); }

  void setSecret(std::string secret);
  // Whether a secret is held.
  bool ready() const { return secret_.load() != nullptr; }

  // "<unix seconds>.<64 hex digits>"; nullopt without a secret.
  std::optional<std::string> mint(std::string_view proxy, std::string_view address, Time now) const;
  // Whether `pass` was minted under this secret for this proxy and address
  // less than kPassLifetime before `now` (and not more than a little after
  // it: clocks step). False without a secret.
  bool verify(std::string_view pass, std::string_view proxy, std::string_view address,
              Time now) const;

 private:
  static std::string macOf(const std::string& secret, std::string_view proxy,
                           std::string_view address, int64_t seconds);

  SharedSlot<const std::string> secret_;
};

}  // namespace quaylock::requests

#endif  // QUAYLOCK_REQUESTS_PASS_H_
