/*
 * Builds the service's Config from environment variables. configFromEnvironment makes the object
 * and copies the plain settings without checking them; the functions taking a Config& then read
 * one group each, check it and write it over the defaults. They must therefore run on the Config
 * it returned, not before it. Each stops at its first bad value and returns a message naming the
 * variable, and fields written before that point keep their new values. Numbers, durations and
 * sizes go through shared helpers that leave the default alone when the variable is unset or
 * empty.
 */
#include "core/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "addr/ip.h"
#include "base/ascii.h"
#include "base/duration.h"
#include "base/lists.h"
#include "base/quote.h"
#include "dns/servers.h"
#include "etcd/endpoint.h"
#include "notify/targets.h"

namespace quaylock::core {
namespace {

// A variable that is unset and one set to nothing both come out empty, so callers cannot tell them
// apart. The view points into the process environment, which is why values that are kept are
// copied into strings.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// The comma-separated entries of a list variable, trimmed; empty ones left
// out.
std::vector<std::string_view> listFromEnv(const char* name) { return splitList(env(name)); }

}  // namespace

// Reports no errors: a malformed PORT, for example, is pasted into the listen address as it
// stands. The switches compare with one exact text, so DEBUG=true leaves debug off; only "1" turns
// it on.
Config configFromEnvironment() {
  Config config;
  const std::string_view port = env("PORT");
  // Only the starting value: listenFromEnv replaces the whole list when LISTEN is set, and PORT
  // then has no effect.
  config.listen_addresses = {"0.0.0.0:" + std::string(port.empty() ? "7300" : port)};
  config.debug = env("DEBUG") == "1";
  config.data_dir = std::string(env("DATA_DIR"));
  config.audit_log = std::string(env("AUDIT_LOG"));
  config.metrics_address = std::string(env("METRICS_ADDR"));
  config.log_json = env("LOG_FORMAT") == "json";
  config.geo_disabled = env("GEO_DISABLE") == "1";
  config.geo_db = std::string(env("GEO_DB"));
  config.geo_api_url = std::string(env("GEO_API_URL"));
  config.ssl_cert_file = std::string(env("SSL_CERT_FILE"));
  config.ssl_cert_dir = std::string(env("SSL_CERT_DIR"));
  for (const std::string_view entry : listFromEnv("PLUGIN_PEERS")) {
    config.plugin_peers.emplace_back(entry);
  }
  config.plugin_user = std::string(env("PLUGIN_USER"));
  config.plugin_password = std::string(env("PLUGIN_PASSWORD"));
  config.users_file = std::string(env("USERS_FILE"));
  for (std::string_view name : listFromEnv("CONSOLE_HOSTS")) {
    // A fully qualified name may end in a dot. Dropping it and lowering the case gives one
    // spelling per host: "Admin.Example." is stored as "admin.example". An entry of just "."
    // becomes empty and is skipped.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) continue;
    std::string& lower = config.console_hosts.emplace_back(name);
    for (char& c : lower) c = asciiLower(c);
  }
  return config;
}

namespace {

// Must stay below 1000, since signinLimitsFromEnv refuses more than three digits before it looks
// at this limit.
constexpr int kMaxSigninFailures = 100;
// Despite its name this also bounds the etcd and DNS durations, which are read by the same helper.
// The error text below spells out "24h" and has to change along with it.
constexpr std::chrono::seconds kMaxSigninDuration = std::chrono::hours(24);

// Writes *out only on success, so an unset variable or a refused one leaves the default in place.
Status durationFromEnv(const char* name, std::chrono::seconds* out) {
  const std::string_view text = env(name);
  if (text.empty()) return {};
  std::optional<std::chrono::seconds> value = parseDuration(text, kMaxSigninDuration);
  // Zero is refused as well as unreadable text.
  if (!value || value->count() < 1) {
    return fail(std::string(name) + ": " + quote(text) +
                " is not a duration from 1s to 24h (like 90s, 5m or 1h30m)");
  }
  *out = *value;
  return {};
}

}  // namespace

// Sets the number of failures, the window and the ban time, each independent of the others.
Status signinLimitsFromEnv(Config& config) {
  if (const std::string_view text = env("SIGNIN_MAX_FAILURES"); !text.empty()) {
    int value = 0;
    // Three characters at most keep the sum at 999 or below, so the int cannot overflow however
    // long the text is.
    bool digits = text.size() <= 3;
    for (char c : text) {
      // Once a character fails, `digits` stays false and `value` stops growing: "1x5" ends with
      // value 1, but is refused because of the flag.
      digits = digits && c >= '0' && c <= '9';
      if (digits) value = value * 10 + (c - '0');
    }
    if (!digits || value < 1 || value > kMaxSigninFailures) {
      return fail("SIGNIN_MAX_FAILURES: " + quote(text) + " is not a whole number from 1 to " +
                  std::to_string(kMaxSigninFailures));
    }
    config.signin_max_failures = value;
  }
  if (Status s = durationFromEnv("SIGNIN_WINDOW", &config.signin_window); !s) return s;
  return durationFromEnv("SIGNIN_BAN", &config.signin_ban);
}

namespace {

// Shared by the connection limits and NOTIFY_REFUSALS_PER_MINUTE; raising it widens them all.
constexpr uint64_t kMaxConnectionsLimit = 1'000'000;
constexpr uint64_t kMiB = 1024 * 1024;

// Digits only, no sign and no leading "+": nullopt otherwise or above `most`.
std::optional<uint64_t> wholeNumber(std::string_view text, uint64_t most) {
  const std::optional<uint64_t> value = parseDigits(text, 12);
  if (!value || *value > most) return std::nullopt;
  return value;
}

// For counts where zero makes no sense. NOTIFY_REFUSALS_PER_MINUTE, where 0 is a valid setting,
// calls wholeNumber itself.
Status countFromEnv(const char* name, size_t* out) {
  const std::string_view text = env(name);
  if (text.empty()) return {};
  std::optional<uint64_t> value = wholeNumber(text, kMaxConnectionsLimit);
  if (!value || *value < 1) {
    return fail(std::string(name) + ": " + quote(text) + " is not a whole number from 1 to " +
                std::to_string(kMaxConnectionsLimit));
  }
  *out = static_cast<size_t>(*value);
  return {};
}

// Largest first, because sizeText takes the first unit that fits: 2097152 KiB is to be shown as
// "2GiB".
constexpr std::array<std::pair<std::string_view, uint64_t>, 3> kSizeUnits = {
    {{"GiB", 1024 * kMiB}, {"MiB", kMiB}, {"KiB", 1024}}};

// `bytes` in the largest unit that writes it whole ("64KiB", "2GiB"), else
// in bytes.
std::string sizeText(uint64_t bytes) {
  for (auto [unit, size] : kSizeUnits) {
    // The first test keeps 0 from being written as "0GiB". 1572864 bytes are more than 1 MiB but
    // not a multiple of it, so they come out as "1536KiB".
    if (bytes >= size && bytes % size == 0) return std::to_string(bytes / size) + std::string(unit);
  }
  return std::to_string(bytes);
}

// A size: a whole number of KiB, MiB or GiB ("64MiB"), or with `bytes_too`
// of bytes too, from `least` to `most`; unset leaves *out as it is. The
// error names the range and *out (the default) as the example.
Status sizeFromEnv(const char* name, uint64_t least, uint64_t most, bool bytes_too, uint64_t* out) {
  const std::string_view text = env(name);
  if (text.empty()) return {};
  std::string_view digits = text;
  // Zero stands for "no unit found".
  uint64_t size = 0;
  for (auto [unit, unit_size] : kSizeUnits) {
    if (text.ends_with(unit)) {
      digits.remove_suffix(unit.size());
      size = unit_size;
      break;
    }
  }
  // Without `bytes_too` the size stays 0 for a bare number, `bytes` is never set and the text is
  // refused below.
  if (size == 0 && bytes_too) size = 1;
  std::optional<uint64_t> bytes;
  if (size != 0) {
    // Dividing the limit instead of checking the product rules out overflow. With `most` at 64
    // GiB, "64MiB" may have a number up to 65536; 64 passes and becomes 67108864 bytes.
    if (std::optional<uint64_t> n = wholeNumber(digits, most / size)) bytes = *n * size;
  }
  if (!bytes || *bytes < least || *bytes > most) {
    return fail(std::string(name) + ": " + quote(text) + " is not a size from " + sizeText(least) +
                " to " + sizeText(most) +
                (bytes_too ? " (a whole number of bytes, KiB, MiB or GiB, like "
                           : " (a whole number of KiB, MiB or GiB, like ") +
                sizeText(*out) + ")");
  }
  *out = *bytes;
  return {};
}

}  // namespace

// Reads the etcd settings and checks that those which belong together are set together.
Status etcdFromEnv(Config& config) {
  if (const std::string_view list = env("ETCD_ENDPOINTS"); !list.empty()) {
    Result<std::vector<etcd::Endpoint>> endpoints = etcd::parseEndpoints(list);
    if (!endpoints) return fail("ETCD_ENDPOINTS: " + endpoints.error().message);
    // Cleared only after the list has parsed, so a bad list leaves the old endpoints. Only the URL
    // of each parsed endpoint is kept.
    config.etcd_endpoints.clear();
    for (const etcd::Endpoint& e : *endpoints) config.etcd_endpoints.push_back(e.url);
  }
  if (const std::string_view prefix = env("ETCD_PREFIX"); !prefix.empty()) {
    // A lone "/" passes both tests.
    if (!prefix.starts_with('/') || !prefix.ends_with('/')) {
      return fail("ETCD_PREFIX: " + quote(prefix) + " must begin and end with \"/\"");
    }
    config.etcd_prefix = std::string(prefix);
  }
  config.etcd_user = std::string(env("ETCD_USER"));
  config.etcd_password = std::string(env("ETCD_PASSWORD"));
  // The two differ only when exactly one is empty; both set or both unset is fine.
  if (config.etcd_user.empty() != config.etcd_password.empty()) {
    return fail(config.etcd_user.empty() ? "ETCD_PASSWORD is set without ETCD_USER"
                                         : "ETCD_USER is set without ETCD_PASSWORD");
  }
  // Pairs each variable with the field it fills, so that the message below can name the right one.
  for (auto [name, field] : {std::pair{"ETCD_CA_FILE", &config.etcd_ca_file},
                             std::pair{"ETCD_CERT_FILE", &config.etcd_cert_file},
                             std::pair{"ETCD_KEY_FILE", &config.etcd_key_file}}) {
    *field = std::string(env(name));
    if (field->empty()) continue;
    // Opened just to find out at once whether the path can be read; the contents are not looked at
    // here.
    if (FILE* f = std::fopen(field->c_str(), "r"); f != nullptr) {
      std::fclose(f);
    } else {
      return fail(std::string(name) + ": " + quote(*field) + ": " + std::strerror(errno));
    }
  }
  if (config.etcd_cert_file.empty() != config.etcd_key_file.empty()) {
    return fail(config.etcd_cert_file.empty() ? "ETCD_KEY_FILE is set without ETCD_CERT_FILE"
                                              : "ETCD_CERT_FILE is set without ETCD_KEY_FILE");
  }
  if (Status s = durationFromEnv("ETCD_STATUS_INTERVAL", &config.etcd_status_interval); !s) {
    return s;
  }
  if (Status s = durationFromEnv("ETCD_MAX_STALENESS", &config.etcd_max_staleness); !s) return s;
  // Plain byte counts are accepted here, so 1572864 and 1536KiB mean the same. The range is 64KiB
  // to 2GiB.
  return sizeFromEnv("ETCD_MAX_REQUEST_BYTES", 64 * 1024, 2048 * kMiB, true,
                     &config.etcd_max_request_bytes);
}

Status dnsFromEnv(Config& config) {
  if (const std::string_view list = env("DNS_SERVERS"); !list.empty()) {
    Result<std::vector<std::string>> servers = dns::parseServers(list);
    if (!servers) return fail("DNS_SERVERS: " + servers.error().message);
    config.dns_servers = std::move(*servers);
  }
  if (Status s = durationFromEnv("DNS_GRACE", &config.dns_grace); !s) return s;
  // The helper lets up to 24h through, so the tighter limit needs its own test: "2h" is accepted
  // here and refused just below.
  if (Status s = durationFromEnv("DNS_MIN_TTL", &config.dns_min_ttl); !s) return s;
  // Above the longest TTL kept, answers would never be asked for again in time.
  if (config.dns_min_ttl > std::chrono::hours(1)) {
    return fail("DNS_MIN_TTL: " + quote(env("DNS_MIN_TTL")) + " is longer than 1h");
  }
  return {};
}

Status serverLimitsFromEnv(Config& config) {
  if (Status s = countFromEnv("MAX_CONNECTIONS", &config.max_connections); !s) return s;
  if (Status s = countFromEnv("MAX_CONNECTIONS_PER_IP", &config.max_connections_per_ip); !s) {
    return s;
  }
  // sizeFromEnv writes a uint64_t while the field is a size_t, hence the copy. It starts from the
  // current value, which survives when the variable is unset and serves as the example in the
  // error.
  uint64_t bytes = config.max_body_memory;
  if (Status s = sizeFromEnv("MAX_BODY_MEMORY", kMiB, 64 * 1024 * kMiB, false, &bytes); !s) {
    return s;
  }
  config.max_body_memory = static_cast<size_t>(bytes);
  return {};
}

// Checks the webhook list by parsing it but keeps the raw text, so whoever uses notify_urls has to
// parse it again.
Status notifyFromEnv(Config& config) {
  config.notify_urls = std::string(env("NOTIFY_URLS"));
  if (Result<std::vector<notify::Target>> targets = notify::parseTargets(config.notify_urls);
      !targets) {
    return fail("NOTIFY_URLS: " + targets.error().message);
  }
  config.notify_secret = std::string(env("NOTIFY_SECRET"));
  if (const std::string_view text = env("NOTIFY_REFUSALS_PER_MINUTE"); !text.empty()) {
    // Zero is let through, unlike in countFromEnv: it turns these notifications off.
    std::optional<uint64_t> value = wholeNumber(text, kMaxConnectionsLimit);
    if (!value) {
      return fail("NOTIFY_REFUSALS_PER_MINUTE: " + quote(text) +
                  " is not a whole number from 0 to " + std::to_string(kMaxConnectionsLimit));
    }
    config.notify_refusals_per_minute = static_cast<uint32_t>(*value);
  }
  if (const std::string_view text = env("NOTIFY_QUEUE_SIZE"); !text.empty()) {
    std::optional<uint64_t> value = wholeNumber(text, 100000);
    if (!value || *value < 1) {
      return fail("NOTIFY_QUEUE_SIZE: " + quote(text) + " is not a whole number from 1 to 100000");
    }
    config.notify_queue_size = static_cast<size_t>(*value);
  }
  const std::string_view console = env("CONSOLE_URL");
  if (!console.empty()) {
    // Borrows the webhook parser, then insists on a single target of the plain form. The failed
    // parse is tested first because url-> needs a value.
    Result<std::vector<notify::Target>> url = notify::parseTargets(console);
    if (!url || url->size() != 1 || url->front().form != notify::Form::kJson) {
      return fail("CONSOLE_URL: " + notify::shownURL(console) +
                  " is not one http:// or https:// URL");
    }
    config.console_url = std::string(console);
  }
  return {};
}

// Splits the list itself because listFromEnv drops empty entries, while here an empty one is an
// error. The addresses are gathered aside, so a failure leaves the earlier list untouched.
Status listenFromEnv(Config& config) {
  const std::string_view list = env("LISTEN");
  if (list.empty()) return {};
  std::vector<std::string> addresses;
  size_t begin = 0;
  for (;;) {
    const size_t comma = std::min(list.find(',', begin), list.size());
    std::string_view entry = list.substr(begin, comma - begin);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) return fail("LISTEN: " + quote(list) + " has an empty address");
    // Parsed only as a check; the text itself is stored.
    if (Result<HostPort> parsed = parseListenAddress(entry); !parsed) {
      return fail("LISTEN: " + parsed.error().message);
    }
    addresses.emplace_back(entry);
    if (comma == list.size()) break;
    begin = comma + 1;
  }
  config.listen_addresses = std::move(addresses);
  return {};
}

// Splits an address into host and port, checks both and notes whether the host is a loopback
// address. Names are not looked up: the host must be an IP address or, without brackets, empty.
Result<HostPort> parseListenAddress(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail(prefix + "missing ']' in address");
    // For "[::1]:7300" the bracket closes at 4, so three characters from position 1 give "::1".
    host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return fail(prefix + "missing port in address");
    port = rest.substr(1);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail(prefix + "missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // The split was at the last colon, so one left in the host means IPv6 without brackets:
    // "::1:80" would otherwise be ambiguous.
    if (host.find(':') != std::string_view::npos) {
      return fail(prefix + "too many colons in address");
    }
  }
  if (port.empty()) return fail(prefix + "missing port in address");
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(prefix + "unknown port " + std::string(port));
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so `value` never goes past 655359 and cannot overflow. Port 0 is
    // allowed.
    if (value > 65535) return fail(prefix + "invalid port " + std::string(port));
  }
  HostPort out{std::string(host), static_cast<uint16_t>(value)};
  // An empty host (":7300") listens on every interface, as 0.0.0.0 does.
  const bool bracketed = address.starts_with('[');
  // "[]:7300" does not take this way out; it fails below, as brackets demand a colon in the host.
  if (host.empty() && !bracketed) return out;
  // IPv6 only in brackets, IPv4 only without: the one way a URL writes it.
  const std::optional<addr::IP> ip = addr::parseIP(host);
  const bool v6_text = host.find(':') != std::string_view::npos;
  if (!ip || bracketed != v6_text) {
    return fail(prefix + quote(host) +
                (bracketed ? " is not an IPv6 address" : " is not an IP address"));
  }
  const std::array<uint8_t, 16>& b = ip->bytes;
  out.loopback =
      ip->is4in6()
          ? b[12] == 127
          : std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  return out;
}

}  // namespace quaylock::core
