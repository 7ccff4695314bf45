#include "core/service.h"

#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "access/routes.h"
#include "accounts/api_keys.h"
#include "accounts/key_command.h"
#include "accounts/password.h"
#include "accounts/user_command.h"
#include "addr/ip.h"
#include "admin/routes.h"
#include "admin/signin.h"
#include "admin/status.h"
#include "audit/changes.h"
#include "base/events.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/quote.h"
#include "base/thread_name.h"
#include "base/time.h"
#include "check/check.h"
#include "core/command_line.h"
#include "core/config.h"
#include "core/reloader.h"
#include "core/version.h"
#include "dns/system_servers.h"
#include "etcd/endpoint.h"
#include "geo/client.h"
#include "json/write.h"
#include "notify/targets.h"
#include "selfservice/routes.h"
#include "store/document_backend.h"
#include "store/files.h"
#include "web/serve.h"

namespace quaylock::core {
namespace {

// Every connection holds a descriptor; the usual soft limit of 1024 would
// cap the service far below what the machine allows.
void raiseDescriptorLimit() {
  // Raises the soft limit to the hard one, which needs no privilege. A failure is ignored: the
  // service then runs with the limit it had.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Descriptors kept for what is not a client connection: the data files and
// the audit log, etcd, DNS and geolocation sockets, the metrics listener.
constexpr rlim_t kSpareDescriptors = 128;

// The connection cap the descriptor limit leaves room for, at most `wanted`;
// with it the server stops accepting before accept(2) runs out.
size_t connectionCapAllowed(size_t wanted, rlim_t* soft) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  *soft = limit.rlim_cur;
  const rlim_t room = limit.rlim_cur > 2 * kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors
                                                             : limit.rlim_cur / 2;
  return room < wanted ? static_cast<size_t>(room) : wanted;
}

// How long requests under way may take to finish once a stop is asked for.
constexpr std::chrono::seconds kStopGrace{5};

// A host:port address with the port a listener actually bound, which differs
// from the one asked for when that was 0.
std::string withPort(std::string_view address, uint16_t port) {
  return std::string(address.substr(0, address.rfind(':') + 1)) + std::to_string(port);
}

// etcd's state as the console's status shows it.
admin::EtcdView etcdView(const etcd::Health* health) {
  admin::EtcdView view;
  if (health == nullptr) {
    view.error = "not read yet";
    return view;
  }
  view.read = health->read;
  view.error = health->error;
  const auto since = health->read_at.time_since_epoch();
  view.read_at.seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const etcd::MemberStatus& s = health->status;
  view.endpoint = s.endpoint;
  view.member_id = std::to_string(s.member_id);
  view.version = s.version;
  view.db_size = s.db_size;
  view.db_size_in_use = s.db_size_in_use;
  view.db_size_quota = s.db_size_quota;
  view.has_leader = s.leader != 0;
  view.raft_term = s.raft_term;
  view.raft_index = s.raft_index;
  for (const etcd::Alarm& a : health->alarms) {
    view.alarms.push_back({std::to_string(a.member_id), a.type});
  }
  return view;
}

// The notifier of NOTIFY_URLS, started and installed as the events' sink;
// null without targets. The targets were checked when the Config was read.
std::unique_ptr<notify::Notifier> openNotifier(const Config& config) {
  Result<std::vector<notify::Target>> targets = notify::parseTargets(config.notify_urls);
  if (!targets || targets->empty()) return nullptr;
  auto notifier = std::make_unique<notify::Notifier>(
      notify::NotifierOptions{.targets = std::move(*targets),
                              .secret = config.notify_secret,
                              .console_url = config.console_url,
                              .queue_size = config.notify_queue_size,
                              .ca_file = config.ssl_cert_file,
                              .ca_dir = config.ssl_cert_dir});
  notifier->start();
  events::setRefusalThreshold(config.notify_refusals_per_minute);
  events::setSink(notifier.get());
  return notifier;
}

}  // namespace

// With no AUDIT_LOG and the policy at /data/policy.json this gives /data/audit.log; an empty
// result stands for no file.
std::string auditPath(const Config& config, const StorePaths& paths) {
  if (config.audit_log == "-") return {};
  if (!config.audit_log.empty()) return config.audit_log;
  return (std::filesystem::path(paths.policy).parent_path() / "audit.log").string();
}

// A null pointer inside a successful result means etcd is not configured, so callers test the
// Result first and the pointer afterwards.
Result<std::unique_ptr<etcd::Connection>> openEtcd(const Config& config) {
  if (config.etcd_endpoints.empty()) return std::unique_ptr<etcd::Connection>();
  std::string list;
  // The separate URLs are joined again because parseEndpoints takes one comma-separated list: "a"
  // and "b" become "a,b".
  for (const std::string& url : config.etcd_endpoints) list += (list.empty() ? "" : ",") + url;
  Result<std::vector<etcd::Endpoint>> endpoints = etcd::parseEndpoints(list);
  if (!endpoints) return fail("ETCD_ENDPOINTS: " + endpoints.error().message);
  // A change waits at most this long for etcd before it is refused; long
  // enough for a cluster to elect a leader.
  return etcd::Connection::open({.endpoints = std::move(*endpoints),
                                 .user = config.etcd_user,
                                 .password = config.etcd_password,
                                 .ca_file = config.etcd_ca_file,
                                 .cert_file = config.etcd_cert_file,
                                 .key_file = config.etcd_key_file,
                                 .timeout = std::chrono::seconds(5),
                                 .member_timeout = std::chrono::seconds(2)});
}

std::string keysPath(const std::string& policy_path) {
  const size_t slash = policy_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : policy_path.substr(0, slash);
  return dir + "/" + std::string(accounts::kKeysFileName);
}

Service::Service(Config config, Geolocation geo, const StorePaths& paths,
                 std::unique_ptr<etcd::Connection> etcd)
    : config_(std::move(config)),
      notifier_(openNotifier(config_)),
      etcd_(std::move(etcd)),
      etcd_documents_(etcd_ ? std::make_unique<store::EtcdDocuments>(
                                  *etcd_, config_.etcd_prefix,
                                  store::EtcdLimits{.max_request_bytes = static_cast<int64_t>(
                                                        config_.etcd_max_request_bytes)})
                            : nullptr),
      store_(etcd_documents_ ? etcd_documents_->backend()
                             : std::make_unique<store::DocumentBackend>(
                                   std::make_unique<store::FileDocument>(paths.policy,
                                                                         /*owner_only=*/true),
                                   std::make_unique<store::FileDocument>(paths.settings))),
      policy_path_(paths.policy),
      settings_path_(paths.settings),
      audit_(auditPath(config_, paths)),
      geo_(std::move(geo)),
      plugin_peers_([this] {
        addr::Allowlist::Builder peers;
        for (const std::string& entry : config_.plugin_peers) peers.add(entry);
        return std::move(peers).build();
      }()) {
  // Hand edits (and with etcd, what other instances changed) are recorded
  // like every other change.
  store_.onReload([this](const store::State& before, const store::State& after) {
    audit::recordReload(&audit_, before, after, etcd_ ? "etcd" : "file");
  });
  // Refused sign-ins reach the audit trail as the regulation tells them:
  // the first of a ban, then sums.
  regulator_.setRefusalSink([this](const throttle::SigninRegulator::Refused& refused) {
    admin::recordRefusal(&audit_, refused);
  });
  console_.accounts = &accounts_;
  // Access requests, approvals and refusals are told to the notification
  // targets (nothing happens without NOTIFY_URLS: no sink is installed).
  request_book_.notices.requested = [](const requests::PendingRequest& r) {
    events::emit({.kind = events::Kind::kAccessRequested,
                  .proxy = r.proxy,
                  .address = r.address,
                  .fields = {{"id", r.id}, {"note", r.note}}});
  };
  request_book_.notices.approved = [](const requests::PendingRequest& r, std::string_view actor,
                                      Time expires_at) {
    events::Event event{.kind = events::Kind::kRequestApproved,
                        .proxy = r.proxy,
                        .address = r.address,
                        .fields = {{"id", r.id}, {"by", std::string(actor)}}};
    if (!expires_at.isZero())
      event.fields.push_back({"expires_at", formatRFC3339Seconds(expires_at)});
    events::emit(std::move(event));
  };
  request_book_.notices.refused = [](const requests::PendingRequest& r, std::string_view actor) {
    events::emit({.kind = events::Kind::kRequestRefused,
                  .proxy = r.proxy,
                  .address = r.address,
                  .fields = {{"id", r.id}, {"by", std::string(actor)}}});
  };
  console_.requests = &request_book_;
  if (!etcd_) {
    // This instance's own secret; with etcd, the shared one once read.
    if (std::optional<std::string> secret = requests::randomPassSecret()) {
      request_passes_.setSecret(std::move(*secret));
    }
    file_keys_ = std::make_unique<admin::FileKeyBook>(keysPath(policy_path_));
    console_.keys = file_keys_.get();
  }
  if (etcd_) {
    replica_channel_ =
        std::make_unique<replica::Channel>(etcd_->client(), etcd_->executor(), config_.etcd_prefix);
    shared_sessions_ = std::make_unique<replica::Sessions>(*replica_channel_, sessions_);
    shared_signin_ = std::make_unique<replica::SigninCounters>(*replica_channel_, regulator_,
                                                               config_.signin_window);
    shared_audit_ = std::make_unique<replica::AuditTrail>(*replica_channel_);
    shared_totp_ = std::make_unique<replica::TotpSteps>(*replica_channel_);
    console_.totp_share = shared_totp_.get();
    shared_keys_ = std::make_unique<replica::Keys>(*replica_channel_);
    console_.keys = shared_keys_.get();
    shared_requests_ =
        std::make_unique<replica::Requests>(*replica_channel_, request_book_, request_passes_);
    console_.request_claims = shared_requests_.get();
    sessions_.setReplica(shared_sessions_.get());
    regulator_.setShare(shared_signin_.get());
    audit_.setReplica(shared_audit_.get());
  }
  if (etcd_health_) {
    console_.etcd_view = [this] {
      admin::EtcdView view = etcdView(etcd_health_->latest().get());
      if (std::optional<store::TooLarge> refused = etcd_documents_->lastTooLarge()) {
        view.too_large = admin::EtcdView::TooLarge{.rule = refused->rule,
                                                   .bytes = refused->bytes,
                                                   .message = refused->message,
                                                   .at = refused->at};
      }
      return view;
    };
  }
}

// Pending lookups end before the server (and the io_contexts their callers
// wait on) goes away.
Service::~Service() {
  // Nothing sweeps or recompiles from here on.
  dynamic_.reset();
  // The store hears of etcd's changes no more, and nothing waits for etcd.
  if (etcd_documents_) etcd_documents_->stopWatching();
  if (replica_channel_) replica_channel_->stop();
  if (etcd_) etcd_->stop();
  stopMetrics();
  if (geo_.locator) geo_.locator->shutdown();
  if (notifier_) {
    events::setSink(nullptr);
    notifier_->stop();
  }
}

Status Service::startMetrics() {
  if (config_.metrics_address.empty()) return {};
  auto host_port = parseListenAddress(config_.metrics_address);
  if (!host_port) return fail("METRICS_ADDR: " + host_port.error().message);
  metrics::setEnabled(true);
  ops::addMetricsRoutes(metrics_router_, metrics_sources_);
  http::ServerOptions options;
  options.host = host_port->host;
  options.port = host_port->port;
  options.threads = 1;
  options.thread_name = "ql-metrics";
  options.log_error = [](const std::string& text) { log::line(text); };
  metrics_server_ = std::make_unique<http::Server>(std::move(options), metrics_router_);
  // Listening before this returns: probes may come at once.
  if (Status bound = metrics_server_->listen(); !bound) {
    return fail("METRICS_ADDR: " + bound.error().message);
  }
  metrics_thread_ = std::thread([server = metrics_server_.get()] {
    nameThisThread("ql-metrics-wait");
    if (Status served = server->run(); !served) log::line(served.error().message);
  });
  return {};
}

void Service::stopMetrics() {
  if (!metrics_server_) return;
  metrics_server_->stop();
  if (metrics_thread_.joinable()) metrics_thread_.join();
}

Status Service::load() {
  // First: a users file that cannot be used stops the start before etcd is
  // asked for anything.
  if (Status users = accounts_.load(); !users) return users;
  if (file_keys_) {
    if (Status keys = file_keys_->load(); !keys) return keys;
  }
  if (etcd_documents_) {
    if (Status opened = etcd_documents_->open(policy_path_, settings_path_); !opened) {
      return opened;
    }
  }
  Status loaded = store_.load();
  if (!loaded) return loaded;
  if (etcd_documents_) {
    if (const std::optional<store::Migration>& migrated = etcd_documents_->migration()) {
      audit::recordMigration(&audit_, migrated->from, migrated->rules);
    }
    etcd_documents_->watch([this] { store_.reload(false); });
  }
  if (replica_channel_) {
    shared_sessions_->start();
    shared_signin_->start();
    shared_keys_->start();
    shared_requests_->start();
  }
  if (etcd_health_) etcd_->spawn(etcd_health_->run(etcd_->client()), "etcd: health monitor");
  Result<std::unique_ptr<dynamic::DynamicEntries>> entries = dynamic::DynamicEntries::start(
      store_, &audit_,
      {.servers = config_.dns_servers, .grace = config_.dns_grace, .min_ttl = config_.dns_min_ttl});
  if (!entries) return fail("DNS resolver: " + entries.error().message);
  dynamic_ = std::move(*entries);
  loaded_.store(true);
  return loaded;
}

void Service::reloadAccountFiles(bool always) {
  accounts_.reload(always);
  if (file_keys_) file_keys_->reload(always);
}

void Service::registerRoutes() {
  access::addAccessRoutes(router_, access_);
  admin::addConsoleRoutes(router_, console_);
  selfservice::addSelfServiceRoutes(router_, self_service_);
  web::addAssetRoutes(router_);
  web::addAPIReferenceRoute(router_);
}

Status Service::bind(const std::vector<std::string>& listen_addresses) {
  http::ServerOptions options;
  for (const std::string& address : listen_addresses) {
    auto host_port = parseListenAddress(address);
    if (!host_port) return std::unexpected(host_port.error());
    options.addresses.push_back({host_port->host, host_port->port});
  }
  options.log_error = [](const std::string& text) { log::line(text); };
  options.max_connections = config_.max_connections;
  options.max_connections_per_peer = config_.max_connections_per_ip;
  options.max_body_memory = config_.max_body_memory;
  // frps and the trusted proxies carry many clients' requests over their
  // connections: no per-address cap, and a share of the body memory.
  options.exempt_peer = [this](const std::array<uint8_t, 16>& bytes) {
    const addr::IP ip{bytes};
    return plugin_peers_.contains(ip) ||
           store_.snapshot()->settings().trusted_proxies().contains(ip);
  };
  http::Server* server = nullptr;
  {
    base::MutexLock lock(server_mu_);
    server_ = std::make_unique<http::Server>(std::move(options), router_);
    server = server_.get();
  }
  Status bound = server->bind();
  if (!bound) return bound;
  bound_addresses_.clear();
  for (size_t i = 0; i < listen_addresses.size(); ++i) {
    bound_addresses_.push_back(withPort(listen_addresses[i], server->port(i)));
  }
  bound_.store(true);
  return bound;
}

// Where decisions and records come from and go to, so that a start with the
// wrong file, database or DNS servers shows in its first lines.
void Service::logSources() const {
  if (!geo_.database) {
    const std::string url = geo::serviceURL(config_.geo_api_url);
    log::line(config_.geo_disabled ? std::string("Geolocation: turned off (GEO_DISABLE=1)")
              : url.empty()        ? "Geolocation: online service, but GEO_API_URL is not a URL"
                                   : "Geolocation: online service " + url);
  }
  if (!etcd_documents_) log::line("Settings file: " + settings_path_);
  log::line(audit_.enabled() ? "Audit file: " + audit_.path() : "Audit file: none (AUDIT_LOG=-)");
  if (!config_.users_file.empty()) log::line(accounts_.startupLine());
  const auto joined = [](const std::vector<std::string>& servers) {
    std::string out;
    for (const std::string& s : servers) out += (out.empty() ? "" : ", ") + s;
    return out.empty() ? std::string("none") : out;
  };
  if (!config_.dns_servers.empty()) {
    log::line("DNS servers: " + joined(config_.dns_servers));
  } else if (Result<std::vector<std::string>> system = dns::systemServers(); system) {
    log::line("DNS servers: the system's (" + std::string(dns::kResolvConf) + ": " +
              joined(*system) + ")");
  } else {
    log::line("DNS servers: the system's (" + std::string(dns::kResolvConf) + ": " +
              system.error().message + ")");
  }
  log::line(notifier_ ? "Notifications: " + notifier_->describe()
                      : std::string("Notifications: none (NOTIFY_URLS unset)"));
}

void Service::logStartup(const std::vector<std::string>& listen_addresses) const {
  for (const std::string& address : listen_addresses) {
    log::line("quaylock listening on " + address);
  }
  if (!listen_addresses.empty()) log::line("Web UI: http://" + listen_addresses.front());
  if (etcd_documents_) {
    std::string members;
    for (const std::string& url : config_.etcd_endpoints) {
      members += (members.empty() ? "" : ",") + url;
    }
    log::line("Policy store: etcd " + members + ", layout " + std::string(store::kLayout) +
              ": keys " + etcd_documents_->rulesPrefix() + "* and " +
              etcd_documents_->settingsKey());
  } else {
    log::line("Data file: " + policy_path_);
  }
  if (!config_.users_file.empty()) {
    log::line("Web UI login: enabled (USERS_FILE accounts)");
  } else if (config_.authRequired()) {
    log::line("Web UI login: enabled (PLUGIN_USER / PLUGIN_PASSWORD)");
  }
  const store::Snapshot policy = store_.snapshot();
  const size_t admins = policy->settings().settings().admin_ips.size();
  const size_t proxies = policy->settings().settings().trusted_proxies.size();
  if (admins > 0) log::line("Global admin IPs: " + std::to_string(admins) + " configured");
  if (proxies > 0) log::line("Trusted proxies (Caddy): " + std::to_string(proxies) + " configured");
  // Only for the local database: without GEO_DB the lines stay as they were.
  if (geo_.database) {
    log::line("Geolocation: " + geo_.description +
              (config_.geo_disabled ? ", turned off by GEO_DISABLE=1" : ""));
  }

  if (metrics_server_) {
    log::line("Metrics: http://" + withPort(config_.metrics_address, metricsPort()) + "/metrics");
  }
  logSources();

  // Settings that leave the gate weaker than the operator may think.
  // Named in the warnings: the first address reachable from elsewhere.
  std::string listen_address;
  for (const std::string& address : listen_addresses) {
    const Result<HostPort> host_port = parseListenAddress(address);
    if (!host_port || !host_port->loopback) {
      listen_address = address;
      break;
    }
  }
  const bool reachable = !listen_address.empty();
  const bool user = !config_.plugin_user.empty();
  const bool password = !config_.plugin_password.empty();
  if (!config_.users_file.empty()) {
    // The accounts sign in: an operator who set both may expect the old one to.
    if (user || password) {
      log::line(
          "warning: USERS_FILE is set, so its accounts sign in; PLUGIN_USER and "
          "PLUGIN_PASSWORD are not used");
    }
  } else if (user != password) {
    log::line(std::string("warning: ") + (user ? "PLUGIN_USER" : "PLUGIN_PASSWORD") +
              " is set without " + (user ? "PLUGIN_PASSWORD" : "PLUGIN_USER") +
              ": sign-in needs both, so the console stays open to anyone who reaches it");
  } else if (!user && reachable) {
    log::line("warning: the console needs no sign-in and listens on " + listen_address +
              ": anyone who reaches it may change the rules; set PLUGIN_USER and "
              "PLUGIN_PASSWORD");
  }
  if (config_.plugin_peers.empty() && reachable) {
    log::line("warning: /handler answers any peer on " + listen_address +
              ": anyone who reaches it may ask for decisions and spend geolocation lookups; "
              "set PLUGIN_PEERS to the frp server's address");
  }
  if (config_.geo_disabled) {
    size_t restricted = 0;
    for (const auto& [name, rule] : policy->rules()) {
      if (rule && rule->rule().geo_restrict && !rule->countries().empty()) ++restricted;
    }
    if (restricted > 0) {
      log::line("warning: GEO_DISABLE=1: the allowed countries of " + std::to_string(restricted) +
                (restricted == 1 ? " rule are" : " rules are") + " not checked");
    }
  }
}

Status Service::serve() {
  http::Server* server = nullptr;
  {
    base::MutexLock lock(server_mu_);
    if (stopped_ || !server_) return {};
    server = server_.get();
  }
  return server->run();
}

void Service::stop() {
  stopping_.store(true);
  base::MutexLock lock(server_mu_);
  stopped_ = true;
  if (server_) server_->stop();
}

void Service::requestShutdown(std::chrono::milliseconds grace) {
  stopping_.store(true);
  base::MutexLock lock(server_mu_);
  if (stopped_ || !server_) {
    stopped_ = true;
    return;
  }
  server_->requestShutdown(grace);
}

int runFromEnvironment(int argc, const char* const* argv) {
  const CommandLine line = parseCommandLine(argc, argv);
  switch (line.command) {
    case Command::kServe:
      break;
    case Command::kCheck: {
      // Only whether etcd is named matters to check, not whether the rest
      // of its settings are usable.
      Config with_etcd;
      static_cast<void>(etcdFromEnv(with_etcd));
      return check::run({.proxy = line.proxy,
                         .ip = line.ip,
                         .country = line.country,
                         .endpoint = line.endpoint,
                         .etcd_named = !with_etcd.etcd_endpoints.empty()},
                        configFromEnvironment());
    }
    case Command::kUser:
      return accounts::runUserCommand(std::vector<std::string>(argv + 2, argv + argc),
                                      configFromEnvironment().users_file);
    case Command::kKey: {
      const Config config = configFromEnvironment();
      Config with_etcd;
      static_cast<void>(etcdFromEnv(with_etcd));
      return accounts::runKeyCommand(std::vector<std::string>(argv + 2, argv + argc),
                                     keysPath(store::dataPath(config.data_dir)),
                                     !with_etcd.etcd_endpoints.empty());
    }
    case Command::kVersion:
      std::printf("quaylock %.*s\n", static_cast<int>(version().size()), version().data());
      return 0;
    case Command::kHelp:
      std::fputs(usage().c_str(), stdout);
      return 0;
    case Command::kUsageError:
      if (!line.error.empty()) std::fprintf(stderr, "%s\n\n", line.error.c_str());
      std::fputs(usage().c_str(), stderr);
      return 2;
  }
  // A reload asked for while starting must not end the process; the
  // reloader answers SIGHUP once it runs.
  std::signal(SIGHUP, SIG_IGN);
  raiseDescriptorLimit();
  // A policy of 100,000 entries is written from one buffer of about 10 MB.
  // glibc raises its mmap threshold to the size of each large block freed,
  // so that such buffers came from the heap afterwards and left it
  // fragmented: RSS grew by half over 200 changes. With the threshold fixed,
  // they are mapped and given back whole.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Before any thread hashes a password.
  if (Status crypto = accounts::initCrypto(); !crypto) {
    log::line("not starting: " + crypto.error().message);
    return 1;
  }
  Config config = configFromEnvironment();
  if (config.log_json) log::setJsonFormat(&json::appendQuoted);
  if (Status limits = signinLimitsFromEnv(config); !limits) {
    log::line("not starting: " + limits.error().message);
    return 1;
  }
  if (Status etcd = etcdFromEnv(config); !etcd) {
    log::line("not starting: " + etcd.error().message);
    return 1;
  }
  if (Status dns = dnsFromEnv(config); !dns) {
    log::line("not starting: " + dns.error().message);
    return 1;
  }
  // A LISTEN or PORT that cannot be listened on stops the start before the
  // data directory, etcd or the metrics listener is touched.
  if (Status listen = listenFromEnv(config); !listen) {
    log::line("not starting: " + listen.error().message);
    return 1;
  }
  for (const std::string& address : config.listen_addresses) {
    if (Result<HostPort> listen = parseListenAddress(address); !listen) {
      log::line(listen.error().message);
      return 1;
    }
  }
  if (Status limits = serverLimitsFromEnv(config); !limits) {
    log::line("not starting: " + limits.error().message);
    return 1;
  }
  if (Status notify = notifyFromEnv(config); !notify) {
    log::line("not starting: " + notify.error().message);
    return 1;
  }
  rlim_t descriptors = 0;
  const size_t wanted_connections = config.max_connections;
  config.max_connections = connectionCapAllowed(wanted_connections, &descriptors);
  const size_t allowed_connections = config.max_connections;
  log::setDebugEnabled(config.debug);
  for (const std::string& peer : config.plugin_peers) {
    if (Status valid = addr::validateIPCIDR(peer); !valid) {
      log::line("not starting: PLUGIN_PEERS: " + quote(peer) + ": " + valid.error().message);
      return 1;
    }
  }
  Result<Geolocation> geo = openGeolocation(config);
  if (!geo) {
    log::line(geo.error().message);
    return 1;
  }
  // Worked out once: the files watched for hand edits must stay the same.
  const StorePaths paths{store::dataPath(config.data_dir), store::settingsPath(config.data_dir)};
  if (Status ready = store::prepareDataDir(paths.policy, paths.settings); !ready) {
    log::line("not starting: " + ready.error().message);
    return 1;
  }
  Result<std::unique_ptr<etcd::Connection>> etcd = openEtcd(config);
  if (!etcd) {
    log::line("not starting: " + etcd.error().message);
    return 1;
  }
  const std::vector<std::string> addresses = config.listen_addresses;
  Service service(std::move(config), std::move(*geo), paths, std::move(*etcd));
  if (Status metrics = service.startMetrics(); !metrics) {
    log::line("not starting: " + metrics.error().message);
    return 1;
  }
  if (Status loaded = service.load(); !loaded) {
    log::line("not starting: " + loaded.error().message);
    return 1;
  }
  service.registerRoutes();
  // Bound before the start-up lines say so; connections are taken only
  // after them, so that a client that got in sees them written.
  if (Status bound = service.bind(addresses); !bound) {
    log::line(bound.error().message);
    return 1;
  }
  service.logStartup(service.boundAddresses());
  if (allowed_connections < wanted_connections) {
    log::line("Connections: at most " + std::to_string(allowed_connections) +
              " at once, fewer than MAX_CONNECTIONS=" + std::to_string(wanted_connections) +
              ": the process may open only " + std::to_string(descriptors) + " files");
  }
  Reloader reloader({.store = &service.store(),
                     .database = service.localDatabase(),
                     .on_stop =
                         [&service](std::string_view signal) {
                           log::line(std::string(signal) +
                                     ": stopping; requests under way have up to " +
                                     std::to_string(kStopGrace.count()) + " s");
                           service.requestShutdown(kStopGrace);
                         },
                     .on_hangup = [&service] { service.audit().reopen(); },
                     .on_files = [&service](bool always) { service.reloadAccountFiles(always); },
                     .on_tick = [&service] { service.regulator().flushRefusals(); }});
  const Status served = service.serve();
  // Refusals still counted are told before the process ends.
  service.regulator().flushRefusals(/*all=*/true);
  if (!served) {
    log::line(served.error().message);
    return 1;
  }
  log::line("stopped");
  return 0;
}

}  // namespace quaylock::core
