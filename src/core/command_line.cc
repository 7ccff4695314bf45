#include "core/command_line.h"

#include <string_view>

namespace quaylock::core {

Command parseCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return Command::kServe;
  if (argc > 2) return Command::kUsageError;
  const std::string_view arg = argv[1];
  if (arg == "--version") return Command::kVersion;
  if (arg == "--help" || arg == "-h") return Command::kHelp;
  return Command::kUsageError;
}

std::string usage() {
  return R"(Usage: quaylock [--help | --version]

Decides who may connect through a reverse proxy: frps asks at /handler,
Caddy's forward_auth at /api/auth/check; the console is at /.
Configured by environment variables only:
  PORT             listen on 0.0.0.0:PORT (default 7300)
  DATA_DIR         directory of the rules and settings files (default: beside the executable)
  DEBUG            1: log every decision
  GEO_DISABLE      1: turn geolocation and country checks off
  GEO_DB           local geolocation database (.mmdb) instead of the online service
  GEO_API_URL      base URL of the online geolocation service (default https://ipapi.co)
  SSL_CERT_FILE    CA certificates trusted for the geolocation service
  SSL_CERT_DIR     directory of CA certificates trusted for the geolocation service
  PLUGIN_USER      console user name; sign-in is required when it and PLUGIN_PASSWORD are set
  PLUGIN_PASSWORD  console password

Signals: SIGHUP reloads the files and GEO_DB; SIGTERM and SIGINT stop after
the requests under way (at most 5 s).
)";
}

}  // namespace quaylock::core
