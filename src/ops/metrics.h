// The metrics listener's routes: /metrics in the Prometheus text format,
// /healthz (200 while the process serves) and /readyz (200 once the policy
// is loaded and the main socket bound, else 503 with the reason). The
// numbers come from the counters each part keeps; this only gathers and
// formats them. Core serves the routes on METRICS_ADDR.
#ifndef QUAYLOCK_OPS_METRICS_H_
#define QUAYLOCK_OPS_METRICS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/sessions.h"
#include "audit/appender.h"
#include "base/time.h"
#include "etcd/health.h"
#include "http/router.h"
#include "http/server.h"
#include "store/store.h"
#include "throttle/signin_regulator.h"

namespace quaylock::ops {

struct MetricsSources {
  std::string_view version;  // the running build's, for quaylock_build_info
  const store::Store& store;
  const http::Router& routes;  // the main listener's
  const admin::SessionStore& sessions;
  const throttle::SigninRegulator& regulator;
  const audit::AuditLog& audit;  // counts the changes by action
  // Connections open on the main listener.
  std::function<size_t()> open_connections;
  // Why the service is not ready; empty when it is.
  std::function<std::string()> not_ready;
  // With an etcd store: what reads etcd's own state; null without one.
  const etcd::HealthMonitor* etcd_health = nullptr;
  // With an etcd store: since when the policy in force may be stale (none
  // while it is current); null without one.
  std::function<std::optional<Time>()> policy_stale_since;
};

// The whole /metrics page.
std::string renderMetrics(const MetricsSources& sources);

void addMetricsRoutes(http::Router& router, const MetricsSources& sources);

}  // namespace quaylock::ops

#endif  // QUAYLOCK_OPS_METRICS_H_
