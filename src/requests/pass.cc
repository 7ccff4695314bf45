/*
 * Makes and checks passes without storing any: mint() puts the time in clear in front of a MAC,
 * and verify() reads that time back, tests its age and computes the MAC again. Both go through
 * macOf(), so they agree on the signed message. The secret sits in a shared slot that setSecret()
 * replaces whole, after which passes made under a different secret no longer verify.
 */
#include "requests/pass.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "base/hex.h"
#include "base/random.h"

namespace quaylock::requests {
namespace {

// A pass dated this far after the verifier's clock is still taken: the
// instance clock may have stepped back a little between page and post.
constexpr int64_t kClockSlack = 30;

}  // namespace

std::optional<std::string> randomPassSecret() { return randomHex(32); }

void PassSigner::setSecret(std::string secret) {
  secret_.store(std::make_shared<const std::string>(std::move(secret)));
}

std::string PassSigner::macOf(const std::string& secret, std::string_view proxy,
                              std::string_view address, int64_t seconds) {
  // Length-prefixed fields: no two (proxy, address) pairs share a message.
  std::string message = std::to_string(proxy.size()) + ":";
  message.append(proxy);
  message.append(std::to_string(address.size())).append(":").append(address);
  message.append(std::to_string(seconds));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  return hexLower(mac, size);
}

std::optional<std::string> PassSigner::mint(std::string_view proxy, std::string_view address,
                                            Time now) const {
  // Loaded once: the shared pointer keeps this secret alive through the MAC even if setSecret()
  // swaps it meanwhile.
  const std::shared_ptr<const std::string> secret = secret_.load();
  if (!secret) return std::nullopt;
  return std::to_string(now.seconds) + "." + macOf(*secret, proxy, address, now.seconds);
}

bool PassSigner::verify(std::string_view pass, std::string_view proxy, std::string_view address,
                        Time now) const {
  const std::shared_ptr<const std::string> secret = secret_.load();
  if (!secret) return false;
  const size_t dot = pass.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(pass.data(), pass.data() + dot, seconds);
  // The digits must reach right up to the dot, so "12x." fails here, as does a number too large
  // for int64_t.
  if (ec != std::errc() || end != pass.data() + dot) return false;
  // With the clock at 1000, times 701 to 1030 are taken; 700 is already 300 seconds old and fails.
  if (seconds > now.seconds + kClockSlack || now.seconds - seconds >= kPassLifetime.count()) {
    return false;
  }
  const std::string want = macOf(*secret, proxy, address, seconds);
  const std::string_view given = pass.substr(dot + 1);
  // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides; its
  // running time does not depend on where they differ.
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

}  // namespace quaylock::requests
