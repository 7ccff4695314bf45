/*
 * Turns the program's arguments into a CommandLine value and holds the usage text. The first
 * argument picks the command. `check` has its options parsed here, while `user` and `key` are only
 * recognised and their further arguments left unread. A mistake is never printed or thrown: it
 * comes back as kUsageError, with a message where there is more to say than the usage does, and
 * the caller acts on it.
 */
#include "core/command_line.h"

#include <string_view>

namespace quaylock::core {

namespace {

// With no argument the error stays empty, which tells the caller that the usage text alone is
// answer enough.
CommandLine usageError(std::string error = {}) {
  return {.command = Command::kUsageError, .error = std::move(error)};
}

// Reads option and value pairs in any order into the fields of the result. An option given twice
// keeps its last value. Values are not judged here beyond being present, so a bad address or
// endpoint passes through to the caller.
CommandLine parseCheck(int argc, const char* const* argv) {
  CommandLine out{.command = Command::kCheck};
  // Starts at 2 because argv[0] is the program and argv[1] the word "check" that led here.
  for (int i = 2; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Picks the field the next argument is to be written to, so that the checks and the assignment
    // below are written once for the four options. A null pointer means that the option is not
    // known.
    std::string* value = option == "--proxy"      ? &out.proxy
                         : option == "--ip"       ? &out.ip
                         : option == "--country"  ? &out.country
                         : option == "--endpoint" ? &out.endpoint
                                                  : nullptr;
    // Tested before the value is looked for, so a mistyped last option is reported as unknown and
    // not as lacking a value.
    if (value == nullptr) return usageError("check: unknown option " + std::string(option));
    // Keeps the ++i below inside argv. For `quaylock check --proxy web --ip`, argc is 5 and i is 4
    // at `--ip`, so 5 >= 5 ends in "check: --ip needs a value". A following argument is taken as
    // the value whatever it looks like, even when it begins with "--".
    if (i + 1 >= argc) return usageError("check: " + std::string(option) + " needs a value");
    *value = argv[++i];
  }
  // An empty value counts as a missing one, so `--ip ""` is refused too. Country and endpoint may
  // stay empty.
  if (out.proxy.empty() || out.ip.empty()) return usageError("check: --proxy and --ip are needed");
  return out;
}

}  // namespace

// Compares the first argument with the known words, in an order that matters: commands that take
// arguments of their own come before the test that refuses extra ones.
CommandLine parseCommandLine(int argc, const char* const* argv) {
  // Also covers an argc of 0, for which argv[1] must not be read. The default CommandLine means
  // kServe.
  if (argc <= 1) return {};
  const std::string_view arg = argv[1];
  if (arg == "check") return parseCheck(argc, argv);
  if (arg == "user") return {.command = Command::kUser};
  if (arg == "key") return {.command = Command::kKey};
  // From here on only single flags are left, so `--version now` is a usage error and not a version
  // request. A new command with arguments must be matched above this line, or it would be refused
  // here.
  if (argc > 2) return usageError();
  if (arg == "--version") return {.command = Command::kVersion};
  if (arg == "--help" || arg == "-h") return {.command = Command::kHelp};
  return usageError();
}

// The text is one raw string literal, printed exactly as laid out, line breaks included. Its
// defaults and ranges are typed by hand and not taken from the code that reads the variables: the
// 7300 of PORT or the 1h limit of DNS_MIN_TTL, for instance, must be changed here as well as in
// core/config.cc.
std::string usage() {
  return R"(Usage: quaylock [--help | --version]
       quaylock check --proxy NAME --ip ADDRESS [--country CC] [--endpoint frp|auth]
       quaylock user add NAME [--role admin|owner:PROXY[,PROXY...]] [--file PATH]
       quaylock user passwd|remove NAME [--file PATH]
       quaylock user totp NAME [--off] [--file PATH]
       quaylock user list [--file PATH]
       quaylock key add NAME [--role admin|owner:PROXY[,PROXY...]] [--read-only] [--file PATH]
       quaylock key list|revoke [NAME] [--file PATH]

Decides who may connect through a reverse proxy: frps asks at /handler,
Caddy's forward_auth at /api/auth/check; the console is at /.
Configured by environment variables only:
  PORT             listen on 0.0.0.0:PORT (default 7300; 0: a free port, named in the
                   start-up lines)
  LISTEN           addresses to listen on instead of 0.0.0.0:PORT, comma-separated, as
                   127.0.0.1:7300 or [::1]:7300 (0.0.0.0 or [::]: every interface; port
                   0: a free port)
  DATA_DIR         directory of the rules and settings files (default: beside the executable)
  AUDIT_LOG        audit trail of changes and sign-ins (default: audit.log in DATA_DIR;
                   - turns it off)
  DEBUG            1: log every decision
  LOG_FORMAT       json: log lines as JSON objects (default: text behind a UTC time)
  METRICS_ADDR     address serving /metrics, /healthz and /readyz, as in LISTEN
                   (default: none; port 0: a free port, named in the start-up lines)
  GEO_DISABLE      1: turn geolocation and country checks off
  GEO_DB           local geolocation database (.mmdb) instead of the online service
  GEO_API_URL      base URL of the online geolocation service (default https://ipapi.co)
  SSL_CERT_FILE    CA certificates trusted for the geolocation service
  SSL_CERT_DIR     directory of CA certificates trusted for the geolocation service
  PLUGIN_USER      console user name; sign-in is required when it and PLUGIN_PASSWORD are set
  PLUGIN_PASSWORD  console password
  USERS_FILE       administrator accounts (JSON; quaylock user edits it, the
                   service reloads it); when set, they sign in instead of PLUGIN_USER
  CONSOLE_HOSTS    host names the console answers without sign-in, besides IP
                   addresses and localhost (comma-separated)
  PLUGIN_PEERS     addresses or networks (comma-separated) that may call /handler
                   (default: any peer, with a start-up warning)
  SIGNIN_MAX_FAILURES, SIGNIN_WINDOW, SIGNIN_BAN
                   this many failed sign-ins within the window (default 5 in 5m)
                   ban the address or user name (default 5m, doubling up to 1h)
  ETCD_ENDPOINTS   etcd members (http(s)://host:port, comma-separated): keep the
                   policy and settings there, shared by several instances
  ETCD_PREFIX      start of the keys in etcd (default /quaylock/)
  ETCD_USER        etcd user; with ETCD_PASSWORD
  ETCD_PASSWORD    etcd password
  ETCD_CA_FILE     CA certificates trusted for https members
  ETCD_CERT_FILE   client certificate for the members; with ETCD_KEY_FILE
  ETCD_KEY_FILE    its key
  ETCD_STATUS_INTERVAL
                   how often etcd's database size and alarms are read (default 30s)
  ETCD_MAX_STALENESS
                   refuse what the policy allows once it may have been stale for
                   longer (1s to 24h; default: never)
  ETCD_MAX_REQUEST_BYTES
                   etcd's --max-request-bytes: a rule larger is refused (default
                   1536KiB, etcd's own)
  DNS_SERVERS      DNS servers (ip, ip:port or [ipv6]:port, comma-separated) that
                   resolve the names in allowlists (default: the system's)
  DNS_GRACE        how long a name that stops resolving keeps its last addresses
                   (default 1h)
  DNS_MIN_TTL      the shortest time a DNS answer is kept before the name is asked
                   again, whatever its TTL (1s to 1h; default 30s)
  MAX_CONNECTIONS  client connections at once (default 10000; lowered to what the
                   open-file limit allows)
  MAX_CONNECTIONS_PER_IP
                   connections at once from one client address, IPv6 by its /64;
                   PLUGIN_PEERS and trusted proxies have no cap (default 256)
  MAX_BODY_MEMORY  request body bytes held at once, like 512KiB, 64MiB or 1GiB
                   (default 64MiB)
  NOTIFY_URLS      webhooks told of events (space- or comma-separated): https://...
                   gets JSON, ntfy+https://... plain text with a title, chat+https://...
                   {"text": ...} (default: none)
  NOTIFY_SECRET    signs each notification: X-Quaylock-Signature: sha256=<HMAC of the body>
  NOTIFY_REFUSALS_PER_MINUTE
                   refusals of one proxy within a minute that raise a notification
                   (default 20; 0: none)
  NOTIFY_QUEUE_SIZE
                   notifications waiting at most; beyond, the oldest is dropped
                   (default 1000)
  CONSOLE_URL      the console's address as its users reach it, linked from
                   notifications (default: no link)

Signals: SIGHUP reloads the files and GEO_DB and reopens the audit log;
SIGTERM and SIGINT stop after the requests under way (at most 5 s).

check explains, without a running service, how a check of ADDRESS for the
proxy NAME ends with the rules and settings in DATA_DIR: every stage, then
the decision. The country is --country, else looked up in GEO_DB. Exit
status 0 allowed, 1 refused, 2 error.

user edits the accounts of USERS_FILE (or --file PATH); a running service
reloads them. add and passwd read the password from the terminal, asked
twice, or as one line of standard input; at least 12 characters. totp
shows a new secret and its otpauth:// URI once (--off removes it). Exit
status 0 done, 1 the file cannot be read or written, 2 usage.

key makes, lists and revokes the console API keys of api_keys.json in
DATA_DIR (or --file PATH); a running service reloads them. add prints the
key's secret once (scripts send it as Authorization: Bearer SECRET). With
ETCD_ENDPOINTS the keys are in etcd: make them in the console. Exit status
as user.
)";
}

}  // namespace quaylock::core
