#include "core/service.h"

#include <sys/resource.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "access/routes.h"
#include "admin/credentials.h"
#include "admin/routes.h"
#include "base/log.h"
#include "core/config.h"
#include "core/geo_reload.h"
#include "core/reply.h"
#include "geo/disabled.h"
#include "selfservice/routes.h"
#include "store/files.h"
#include "web/serve.h"

namespace quaylock::core {
namespace {

// Every connection holds a descriptor; the usual soft limit of 1024 would
// cap the service far below what the machine allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Service::Service(Geolocation geo) : geo_(std::move(geo)) {}
// Pending lookups end before the server (and the io_contexts their callers
// wait on) goes away.
Service::~Service() {
  if (geo_.locator) geo_.locator->shutdown();
}

void Service::load() { store::loadAll(store_); }

void Service::registerRoutes() {
  access::addAccessRoutes(router_, store_, *geo_.locator);
  admin::addConsoleRoutes(router_, console_);
  selfservice::addSelfServiceRoutes(router_, self_service_);
  web::addAssetRoutes(router_);
}

void Service::logStartup(const std::string& listen_address) const {
  log::line("quaylock listening on " + listen_address);
  log::line("Web UI: http://" + listen_address);
  log::line("Data file: " + store::dataPath());
  if (admin::authRequired()) log::line("Web UI login: enabled (PLUGIN_USER / PLUGIN_PASSWORD)");
  const store::Snapshot policy = store_.snapshot();
  const size_t admins = policy->settings().settings().admin_ips.size();
  const size_t proxies = policy->settings().settings().trusted_proxies.size();
  if (admins > 0) log::line("Global admin IPs: " + std::to_string(admins) + " configured");
  if (proxies > 0) log::line("Trusted proxies (Caddy): " + std::to_string(proxies) + " configured");
  // Only for the local database: without GEO_DB the lines stay as they were.
  if (geo_.database) {
    log::line("Geolocation: " + geo_.description +
              (geo::geoDisabled() ? ", turned off by GEO_DISABLE=1" : ""));
  }
}

Status Service::serve(const std::string& listen_address) {
  auto host_port = parseListenAddress(listen_address);
  if (!host_port) return std::unexpected(host_port.error());
  http::ServerOptions options;
  options.host = host_port->host;
  options.port = host_port->port;
  options.log_error = [](const std::string& text) { log::line(text); };
  http::Server* server = nullptr;
  {
    std::lock_guard lock(server_mu_);
    if (stopped_) return {};
    server_ = std::make_unique<http::Server>(std::move(options), router_);
    server = server_.get();
  }
  if (auto listening = server->listen(); !listening) return listening;
  return server->run();
}

void Service::stop() {
  std::lock_guard lock(server_mu_);
  stopped_ = true;
  if (server_) server_->stop();
}

int runFromEnvironment() {
  raiseDescriptorLimit();
  log::setDebugEnabled(debugFromEnv());
  Result<Geolocation> geo = openGeolocation(geoDatabaseFromEnv());
  if (!geo) {
    log::line(geo.error().message);
    return 1;
  }
  Service service(std::move(*geo));
  std::unique_ptr<GeoReloader> reloader;
  if (geo::LocalDatabase* db = service.localDatabase()) {
    reloader = std::make_unique<GeoReloader>(*db);
  }
  service.load();
  service.registerRoutes();
  const std::string address = listenAddressFromEnv();
  service.logStartup(address);
  if (auto served = service.serve(address); !served) {
    log::line(served.error().message);
    return 1;
  }
  return 0;
}

}  // namespace quaylock::core
