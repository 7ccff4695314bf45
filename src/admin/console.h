// What the console handlers work with. Owned by the service; must outlive
// the routes that use it.
#ifndef QUAYLOCK_ADMIN_CONSOLE_H_
#define QUAYLOCK_ADMIN_CONSOLE_H_

#include <functional>

#include "admin/sessions.h"
#include "audit/appender.h"
#include "base/config.h"
#include "geo/local_db.h"
#include "geo/locator.h"
#include "store/store.h"
#include "throttle/signin_regulator.h"

namespace quaylock::admin {

struct EtcdView;  // admin/status.h

struct Console {
  const Config& config;
  store::Store& store;
  geo::Locator& locator;
  SessionStore& sessions;
  throttle::SigninRegulator& regulator;
  // Where changes and sign-ins are recorded; null: nowhere but the log.
  audit::AuditLog* audit = nullptr;
  // The local database (GEO_DB) behind `locator`, if any, for the status.
  const geo::LocalDatabase* database = nullptr;
  // With an etcd store: etcd's state for the status (never waits).
  std::function<EtcdView()> etcd_view;
};

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_CONSOLE_H_
