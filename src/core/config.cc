#include "core/config.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/utf8.h"

namespace quaylock::core {
namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

Config configFromEnvironment() {
  Config config;
  config.listen_address = listenAddressFromEnv();
  config.debug = debugFromEnv();
  config.data_dir = std::string(env("DATA_DIR"));
  config.geo_disabled = env("GEO_DISABLE") == "1";
  config.geo_db = geoDatabaseFromEnv();
  config.geo_api_url = std::string(env("GEO_API_URL"));
  config.ssl_cert_file = std::string(env("SSL_CERT_FILE"));
  config.ssl_cert_dir = std::string(env("SSL_CERT_DIR"));
  config.plugin_user = std::string(env("PLUGIN_USER"));
  config.plugin_password = std::string(env("PLUGIN_PASSWORD"));
  for (std::string_view rest = env("CONSOLE_HOSTS"); !rest.empty();) {
  for (std::string_view rest = env("PLUGIN_PEERS"); !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view entry = utf8::trimSpace(rest.substr(0, comma));
    if (!entry.empty()) config.plugin_peers.emplace_back(entry);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
    const size_t comma = rest.find(',');
    std::string_view name = utf8::trimSpace(rest.substr(0, comma));
    if (name.ends_with('.')) name.remove_suffix(1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (name.empty()) continue;
    std::string& lower = config.console_hosts.emplace_back(name);
    for (char& c : lower) c = asciiLower(c);
  }
  return config;
}

std::string listenAddressFromEnv() {
  std::string_view port = env("PORT");
  return "0.0.0.0:" + std::string(port.empty() ? "7300" : port);
}

bool debugFromEnv() { return env("DEBUG") == "1"; }

std::string geoDatabaseFromEnv() { return std::string(env("GEO_DB")); }

Result<HostPort> parseListenAddress(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(prefix + "missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return fail(prefix + "too many colons in address");
  if (port.empty()) return fail(prefix + "missing port in address");
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(prefix + "unknown port " + std::string(port));
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return fail(prefix + "invalid port " + std::string(port));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace quaylock::core
