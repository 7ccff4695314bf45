#include "admin/credentials.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace quaylock::admin {
namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

bool authRequired() { return !env("PLUGIN_USER").empty() && !env("PLUGIN_PASSWORD").empty(); }

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool credentialsOK(std::string_view username, std::string_view password) {
  const std::string_view user = env("PLUGIN_USER");
  const std::string_view pass = env("PLUGIN_PASSWORD");
  if (username.size() != user.size() || password.size() != pass.size()) return false;
  // Both comparisons always run, so the time does not tell which one failed.
  const bool user_ok = constantTimeEquals(username, user);
  const bool pass_ok = constantTimeEquals(password, pass);
  return user_ok & pass_ok;
}

}  // namespace quaylock::admin
