// What the console handlers work with. Owned by the service; must outlive
// the routes that use it.
#ifndef QUAYLOCK_ADMIN_CONSOLE_H_
#define QUAYLOCK_ADMIN_CONSOLE_H_

#include <functional>
#include <memory>

#include "accounts/registry.h"
#include "accounts/totp.h"
#include "admin/sessions.h"
#include "audit/appender.h"
#include "base/config.h"
#include "geo/local_db.h"
#include "geo/locator.h"
#include "requests/book.h"
#include "store/store.h"
#include "throttle/signin_regulator.h"

namespace quaylock::admin {

struct EtcdView;      // admin/status.h
class KeyBook;        // admin/api_keys.h
class RequestClaims;  // admin/requests.h
class StepShare;      // admin/signin.h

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
  // The accounts of USERS_FILE; null: none (PLUGIN_USER signs in, when set).
  const accounts::Registry* accounts = nullptr;
  // With etcd: the TOTP steps used on every instance (null: this one's only).
  StepShare* totp_share = nullptr;
  // The API keys; null: none are taken.
  KeyBook* keys = nullptr;
  // The deny page's pending access requests; null: none are taken.
  requests::Book* requests = nullptr;
  // With etcd, where an answer takes a request out of the shared set; null:
  // answered in `requests` alone.
  RequestClaims* request_claims = nullptr;
  // The TOTP steps used here, each code taken once.
  std::shared_ptr<accounts::MemoryUsedSteps> used_steps =
      std::make_shared<accounts::MemoryUsedSteps>();
};

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_CONSOLE_H_
