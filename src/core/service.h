// The service: owns what the rooms are made of at run time (the store on
// files or etcd, the audit trail, the accounts, sessions and the sign-in
// regulation, the replicas, the dynamic entries, the geolocation source, the
// route tables and the HTTP servers), wires them together and starts them in
// order. main() runs one from the environment; tests may run one in-process.
// The threads it starts are listed in core/threads.h.

#ifndef QUAYLOCK_CORE_SERVICE_H_
#define QUAYLOCK_CORE_SERVICE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/plugin_handler.h"
#include "accounts/registry.h"
#include "admin/api_keys.h"
#include "admin/console.h"
#include "admin/sessions.h"
#include "audit/appender.h"
#include "base/config.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/geolocation.h"
#include "core/version.h"
#include "dynamic/dynamic_entries.h"
#include "etcd/connection.h"
#include "etcd/health.h"
#include "http/router.h"
#include "http/server.h"
#include "notify/notifier.h"
#include "ops/metrics.h"
#include "replica/audit.h"
#include "replica/channel.h"
#include "replica/keys.h"
#include "replica/requests.h"
#include "replica/sessions.h"
#include "replica/signin.h"
#include "replica/totp_steps.h"
#include "requests/book.h"
#include "requests/pass.h"
#include "selfservice/allowlist.h"
#include "store/etcd_documents.h"
#include "store/store.h"
#include "throttle/signin_regulator.h"

namespace quaylock::core {

// Where the policy and the settings are kept.
struct StorePaths {
  std::string policy;
  std::string settings;
};

// The audit trail's file: AUDIT_LOG, else audit.log beside the policy file;
// empty when AUDIT_LOG is "-".
std::string auditPath(const Config& config, const StorePaths& paths);

// The link to etcd that ETCD_ENDPOINTS asks for (null when it is unset);
// fails when a TLS file cannot be used.
Result<std::unique_ptr<etcd::Connection>> openEtcd(const Config& config);

// The API keys file beside the policy file.
std::string keysPath(const std::string& policy_path);

class Service {
 public:
  // Serves with the configuration, the given geolocation source (see
  // openGeolocation) and the files at `paths`; with `etcd`, the policy and
  // the settings are kept there instead (the files are imported into an
  // empty prefix).
  Service(Config config, Geolocation geo, const StorePaths& paths,
          std::unique_ptr<etcd::Connection> etcd = nullptr);
  ~Service();

  // Serves /metrics, /healthz and /readyz on METRICS_ADDR, on a thread of
  // its own, and turns counting on; nothing when METRICS_ADDR is unset.
  // Started before load(), so that /readyz can tell it has not happened.
  Status startMetrics();
  // The metrics listener's port (useful with port 0); 0 when there is none.
  uint16_t metricsPort() const { return metrics_server_ ? metrics_server_->port() : 0; }
  // Loads the settings and policy files into the store; fails, naming the
  // file, when one exists but cannot be used. With etcd: reads the keys
  // (importing the files into an empty prefix), fails when etcd cannot be
  // reached, and then follows the changes made by other instances.
  Status load();
  // Registers every route of the table.
  void registerRoutes();
  // Binds the listening sockets, without taking connections yet (serve()
  // does); binds none when one fails, and the message names its address
  // and the reason.
  Status bind(const std::vector<std::string>& listen_addresses);
  // After bind(): the addresses bound, with the port taken when 0 was asked.
  const std::vector<std::string>& boundAddresses() const { return bound_addresses_; }
  // Writes the start-up lines for the given listening addresses, and a
  // warning for each risky setting.
  void logStartup(const std::vector<std::string>& listen_addresses) const;
  // Takes connections and serves until stop() or requestShutdown() (from
  // any thread, also before serving began). bind() first.
  Status serve();
  void stop();
  // Stops accepting and gives the requests under way up to `grace`; the
  // thread in serve() waits for them, this returns at once.
  void requestShutdown(std::chrono::milliseconds grace);

  store::Store& store() { return store_; }
  audit::AuditLog& audit() { return audit_; }
  // The administrator accounts of USERS_FILE (none when it is unset).
  accounts::Registry& accounts() { return accounts_; }
  // Reads the users file and the API keys file again when they changed
  // (or with `always`).
  void reloadAccountFiles(bool always);
  throttle::SigninRegulator& regulator() { return regulator_; }
  const http::Router& router() const { return router_; }
  // The metrics listener's routes (empty before startMetrics()).
  const http::Router& metricsRouter() const { return metrics_router_; }
  // The local database when GEO_DB chose one, else null.
  geo::LocalDatabase* localDatabase() { return geo_.database.get(); }

 private:
  void stopMetrics();
  // The start-up lines naming the geolocation source, the settings and audit
  // files, the DNS servers and the notifications' targets.
  void logSources() const;

  const Config config_;
  // Delivers the events the rooms raise to NOTIFY_URLS (null without);
  // made first and gone last, so that whatever raises one finds it.
  std::unique_ptr<notify::Notifier> notifier_;
  // The shared store when ETCD_ENDPOINTS is set; its thread also serves
  // whatever else is kept there.
  std::unique_ptr<etcd::Connection> etcd_;
  // Reads etcd's database size and alarms on its thread; started by load().
  const std::unique_ptr<etcd::HealthMonitor> etcd_health_ =
      etcd_ ? std::make_unique<etcd::HealthMonitor>(config_.etcd_status_interval) : nullptr;
  std::unique_ptr<store::EtcdDocuments> etcd_documents_;
  store::Store store_;
  const std::string policy_path_;
  const std::string settings_path_;
  audit::AuditLog audit_;
  accounts::Registry accounts_{config_.users_file};
  // The API keys: in api_keys.json beside the policy file, or with etcd
  // there (shared_keys_).
  std::unique_ptr<admin::FileKeyBook> file_keys_;
  Geolocation geo_;
  const addr::Allowlist plugin_peers_;
  // The deny page's access requests, in this instance's memory, and the
  // secret of their forms' passes (none without randomness: no form). With
  // etcd, both are shared with the other instances (shared_requests_).
  requests::Book request_book_;
  requests::PassSigner request_passes_;
  const access::AccessDeps access_{
      store_,
      *geo_.locator,
      config_,
      config_.plugin_peers.empty() ? nullptr : &plugin_peers_,
      etcd_documents_&& config_.etcd_max_staleness.count() > 0 ? std::function<bool()>([this] {
        return etcd_documents_->staleLongerThan(config_.etcd_max_staleness);
      })
                                                               : nullptr,
      &request_book_,
      &request_passes_};
  admin::SessionStore sessions_;
  // One for the console's sign-in and the public endpoint: a ban on either
  // holds for both.
  throttle::SigninRegulator regulator_{{.max_failures = config_.signin_max_failures,
                                        .window = config_.signin_window,
                                        .ban = config_.signin_ban}};
  // With etcd: the sessions, failed sign-ins and audit lines shared with the
  // other instances (null without).
  std::unique_ptr<replica::Channel> replica_channel_;
  std::unique_ptr<replica::Sessions> shared_sessions_;
  std::unique_ptr<replica::SigninCounters> shared_signin_;
  std::unique_ptr<replica::AuditTrail> shared_audit_;
  std::unique_ptr<replica::TotpSteps> shared_totp_;
  std::unique_ptr<replica::Keys> shared_keys_;
  std::unique_ptr<replica::Requests> shared_requests_;
  // DNS name entries and entries that expire; started by load().
  std::unique_ptr<dynamic::DynamicEntries> dynamic_;
  admin::Console console_{config_,    store_,  *geo_.locator,      sessions_,
                          regulator_, &audit_, geo_.database.get()};
  selfservice::SelfService self_service_{store_, *geo_.locator, regulator_, &audit_};
  http::Router router_;
  // What keeps /readyz from answering 200, in order of precedence.
  std::atomic<bool> loaded_{false};
  std::atomic<bool> bound_{false};
  std::atomic<bool> stopping_{false};
  const ops::MetricsSources metrics_sources_{
      .version = version(),
      .store = store_,
      .routes = router_,
      .sessions = sessions_,
      .regulator = regulator_,
      .audit = audit_,
      .open_connections =
          [this] {
            base::MutexLock lock(server_mu_);
            return server_ ? server_->openConnections() : size_t{0};
          },
      .not_ready = [this]() -> std::string {
        if (stopping_.load()) return "stopping";
        if (!loaded_.load()) return "policy not loaded";
        if (!bound_.load()) return "not listening";
        if (std::string cause = store_.unavailable(); !cause.empty()) {
          return "policy store unavailable: " + cause;
        }
        if (etcd_documents_) {
          if (std::optional<Time> since = etcd_documents_->staleSince()) {
            return "policy may be stale since " + formatRFC3339Seconds(*since);
          }
        }
        return {};
      },
      .etcd_health = etcd_health_.get(),
      .policy_stale_since = etcd_documents_ ? std::function<std::optional<Time>()>(
                                                  [this] { return etcd_documents_->staleSince(); })
                                            : nullptr};
  http::Router metrics_router_;
  std::unique_ptr<http::Server> metrics_server_;
  std::thread metrics_thread_;
  base::Mutex server_mu_;
  std::unique_ptr<http::Server> server_ GUARDED_BY(server_mu_);
  bool stopped_ GUARDED_BY(server_mu_) = false;

  std::vector<std::string> bound_addresses_;  // set by bind(), before serving
};

// The whole life of the process; returns its exit status.
int runFromEnvironment(int argc, const char* const* argv);

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_SERVICE_H_
