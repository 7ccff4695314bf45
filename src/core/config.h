// Configuration from the environment, read once at start into a Config.
#ifndef QUAYLOCK_CORE_CONFIG_H_
#define QUAYLOCK_CORE_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"

namespace quaylock::core {

// The settings taken as they are written (the functions below read and
// check the others): PORT, DEBUG, DATA_DIR, AUDIT_LOG, METRICS_ADDR,
// LOG_FORMAT, GEO_DISABLE, GEO_DB, GEO_API_URL, SSL_CERT_FILE, SSL_CERT_DIR,
// PLUGIN_PEERS, PLUGIN_USER, PLUGIN_PASSWORD, USERS_FILE and CONSOLE_HOSTS
// as base/config.h says. PORT is taken verbatim after "0.0.0.0:".
Config configFromEnvironment();

// SIGNIN_MAX_FAILURES (a whole number, 1 to 100), SIGNIN_WINDOW and
// SIGNIN_BAN (durations from 1s to 24h: "90", "90s", "5m", "1h30m") into
// `config`; unset or empty keeps the default. A bad value is an error naming
// the variable, the value and the accepted forms.
Status signinLimitsFromEnv(Config& config);

// ETCD_ENDPOINTS, ETCD_PREFIX, ETCD_USER, ETCD_PASSWORD, ETCD_CA_FILE,
// ETCD_CERT_FILE and ETCD_KEY_FILE into `config`. A bad value is an error
// naming the variable and what is wrong (never the password's value).
Status etcdFromEnv(Config& config);

// DNS_SERVERS (comma-separated "ip", "ip:port" or "[ipv6]:port") and
// DNS_GRACE (a duration from 1s to 24h) into `config`; unset or empty keeps
// the default. A bad value is an error naming the variable and the value.
Status dnsFromEnv(Config& config);

// MAX_CONNECTIONS and MAX_CONNECTIONS_PER_IP (whole numbers from 1 to
// 1000000) and MAX_BODY_MEMORY (a whole number of KiB, MiB or GiB, like
// 64MiB, from 1MiB to 64GiB) into `config`; unset or empty keeps the
// default. A bad value is an error naming the variable and the value.
Status serverLimitsFromEnv(Config& config);

// LISTEN (comma-separated listening addresses, see parseListenAddress)
// into `config`, in place of 0.0.0.0:$PORT; unset or empty keeps that. A
// bad or empty entry is an error naming it.
Status listenFromEnv(Config& config);

// NOTIFY_URLS (checked as notify/targets.h reads it), NOTIFY_SECRET,
// NOTIFY_REFUSALS_PER_MINUTE (a whole number, 0 to 1000000),
// NOTIFY_QUEUE_SIZE (1 to 100000) and CONSOLE_URL (an http:// or https://
// URL) into `config`. A bad value is an error naming the variable and what
// is wrong, never a URL's credentials or path.
Status notifyFromEnv(Config& config);

struct HostPort {
  std::string host;  // IPv6 without its brackets; empty: every interface
  uint16_t port = 0;
  bool loopback = false;  // 127.0.0.0/8 or ::1
};

// Splits a listening address ("127.0.0.1:7300", "[::1]:7300",
// "0.0.0.0:7300", "[::]:7300"; port 0: a free port) into host and numeric
// port, refusing what cannot be listened on (a host that is not an IP
// address literal, a second colon, letters, a port out of range).
Result<HostPort> parseListenAddress(std::string_view address);

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_CONFIG_H_
