// The service: owns the policy store, the geolocation client, the route
// table and the HTTP server, and starts them in order. main() runs one from
// the environment; tests may run one in-process.
#ifndef QUAYLOCK_CORE_SERVICE_H_
#define QUAYLOCK_CORE_SERVICE_H_

#include <memory>
#include <mutex>
#include <string>

#include "admin/console.h"
#include "admin/sessions.h"
#include "base/error.h"
#include "core/geolocation.h"
#include "http/router.h"
#include "http/server.h"
#include "selfservice/whitelist.h"
#include "store/store.h"

namespace quaylock::core {

class Service {
 public:
  // Serves with the given geolocation source (see openGeolocation).
  explicit Service(Geolocation geo);
  ~Service();

  // Loads the settings and policy files into the store.
  void load();
  // Registers every route of the table.
  void registerRoutes();
  // Writes the start-up lines for the given listening address.
  void logStartup(const std::string& listen_address) const;
  // Listens on the address and serves until stop() (from any thread, also
  // before serving began) or a serving failure.
  Status serve(const std::string& listen_address);
  void stop();

  store::Store& store() { return store_; }
  const http::Router& router() const { return router_; }
  // The local database when GEO_DB chose one, else null.
  geo::LocalDatabase* localDatabase() { return geo_.database.get(); }

 private:
  store::Store store_;
  Geolocation geo_;
  admin::SessionStore sessions_;
  admin::Console console_{store_, *geo_.locator, sessions_};
  selfservice::SelfService self_service_{store_, *geo_.locator};
  http::Router router_;
  std::mutex server_mu_;
  std::unique_ptr<http::Server> server_;  // guarded by server_mu_
  bool stopped_ = false;                  // guarded by server_mu_
};

// The whole life of the process; returns its exit status.
int runFromEnvironment();

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_SERVICE_H_
