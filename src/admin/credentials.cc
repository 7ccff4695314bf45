#include "admin/credentials.h"

#include <openssl/crypto.h>

namespace quaylock::admin {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool credentialsOK(const Config& config, std::string_view username, std::string_view password) {
  const std::string_view user = config.plugin_user;
  const std::string_view pass = config.plugin_password;
  if (username.size() != user.size() || password.size() != pass.size()) return false;
  // Both comparisons always run, so the time does not tell which one failed.
  const bool user_ok = constantTimeEquals(username, user);
  const bool pass_ok = constantTimeEquals(password, pass);
  return user_ok & pass_ok;
}

}  // namespace quaylock::admin
