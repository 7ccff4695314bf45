// What the service is configured with. Read once at start from the
// environment (core/config.h says how) and never changed afterwards: it is
// passed to what needs it, and tests build one directly.
#ifndef QUAYLOCK_BASE_CONFIG_H_
#define QUAYLOCK_BASE_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quaylock {

struct Config {
  // LISTEN: the addresses to listen on ("host:port", "[ipv6]:port"); unset,
  // "0.0.0.0:" and the value of PORT.
  std::vector<std::string> listen_addresses = {"0.0.0.0:7300"};
  // DEBUG is exactly "1".
  bool debug = false;
  // DATA_DIR; empty: the path rule of store/files.h.
  std::string data_dir;
  // AUDIT_LOG: the audit trail's file; empty: audit.log in the data
  // directory; "-": no audit trail.
  std::string audit_log;
  // METRICS_ADDR: "host:port" of the metrics and health listener; empty:
  // none, and nothing is counted.
  std::string metrics_address;
  // LOG_FORMAT is exactly "json": log lines as JSON objects.
  bool log_json = false;
  // GEO_DISABLE is exactly "1": no lookups; country restrictions let through.
  bool geo_disabled = false;
  // GEO_DB: a local geolocation database instead of the online service.
  std::string geo_db;
  // GEO_API_URL: the online service's base URL; empty: its default.
  std::string geo_api_url;
  // SSL_CERT_FILE, SSL_CERT_DIR: CA certificates trusted for the online
  // service; both empty: the system store.
  std::string ssl_cert_file;
  std::string ssl_cert_dir;
  // PLUGIN_PEERS: the addresses or networks frps calls from (comma-separated);
  // empty: any peer may call the plugin endpoint.
  std::vector<std::string> plugin_peers;
  // PLUGIN_USER and PLUGIN_PASSWORD: the console sign-in.
  std::string plugin_user;
  std::string plugin_password;
  // USERS_FILE: the administrator accounts (accounts/users_file.h); empty:
  // none. When set, they are who signs in, and PLUGIN_USER/PLUGIN_PASSWORD
  // are not looked at.
  std::string users_file;
  // CONSOLE_HOSTS: host names (lower case, comma-separated) the console
  // answers while no sign-in protects it, besides IP addresses and localhost.
  std::vector<std::string> console_hosts;
  // SIGNIN_MAX_FAILURES, SIGNIN_WINDOW, SIGNIN_BAN: this many failed sign-ins
  // within the window ban the client address (or the user name) for the ban's
  // length, doubled on each repeat up to an hour.
  int signin_max_failures = 5;
  std::chrono::seconds signin_window{std::chrono::minutes(5)};
  std::chrono::seconds signin_ban{std::chrono::minutes(5)};
  // ETCD_ENDPOINTS: the members of the etcd cluster shared by several
  // instances (http://host:port or https://host:port, comma-separated);
  // empty: no etcd.
  std::vector<std::string> etcd_endpoints;
  // ETCD_PREFIX: the start of every key kept in etcd; begins and ends with "/".
  std::string etcd_prefix = "/quaylock/";
  // ETCD_USER and ETCD_PASSWORD: etcd's sign-in (both or neither).
  std::string etcd_user;
  std::string etcd_password;
  // ETCD_CA_FILE: the CAs trusted for https members (empty: the system's);
  // ETCD_CERT_FILE and ETCD_KEY_FILE: a client certificate (both or neither).
  std::string etcd_ca_file;
  std::string etcd_cert_file;
  std::string etcd_key_file;
  // ETCD_STATUS_INTERVAL: how often etcd's database size and alarms are read.
  std::chrono::seconds etcd_status_interval{30};
  // ETCD_MAX_STALENESS: once the policy may have been stale for longer, a
  // check it would let through is refused (stale_policy). 0: never.
  std::chrono::seconds etcd_max_staleness{0};
  // ETCD_MAX_REQUEST_BYTES: etcd's --max-request-bytes, which a change must
  // fit in (etcd's default, 1.5 MiB).
  uint64_t etcd_max_request_bytes = 1572864;
  // DNS_SERVERS: the DNS servers that resolve the names of allowlist entries
  // ("ip:port", "[ipv6]:port"); empty: the system's (resolv.conf).
  std::vector<std::string> dns_servers;
  // DNS_GRACE: how long a name whose lookups fail keeps its last addresses
  // after their TTL ran out.
  std::chrono::seconds dns_grace{std::chrono::hours(1)};
  // DNS_MIN_TTL: the shortest time an answer is kept before the name is
  // asked again, whatever TTL it came with.
  std::chrono::seconds dns_min_ttl{30};

  // MAX_CONNECTIONS: connections at once; at the cap no more are accepted
  // until one closes (lowered to what the descriptor limit allows).
  // MAX_CONNECTIONS_PER_IP: connections at once from one client address (an
  // IPv6 client by its /64); PLUGIN_PEERS and the trusted proxies have no
  // such cap. MAX_BODY_MEMORY: bytes of request bodies held at once.
  size_t max_connections = 10000;
  size_t max_connections_per_ip = 256;
  size_t max_body_memory = 64 * 1024 * 1024;

  // NOTIFY_URLS: the webhook targets of notifications, as written
  // (notify/targets.h reads them); empty: none.
  std::string notify_urls;
  // NOTIFY_SECRET: the key each notification's body is signed with
  // (HMAC-SHA-256); empty: not signed.
  std::string notify_secret;
  // NOTIFY_REFUSALS_PER_MINUTE: a proxy refusing this many requests within
  // a minute raises a notification; 0: never.
  uint32_t notify_refusals_per_minute = 20;
  // NOTIFY_QUEUE_SIZE: deliveries waiting at most; beyond, the oldest goes.
  size_t notify_queue_size = 1000;
  // CONSOLE_URL: the console's address as its users reach it, linked from
  // notifications; empty: no link.
  std::string console_url;

  // Sign-in is required with a users file, or when both PLUGIN_USER and
  // PLUGIN_PASSWORD are set (white space counts).
  bool authRequired() const {
    return !users_file.empty() || (!plugin_user.empty() && !plugin_password.empty());
  }
};

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_CONFIG_H_
