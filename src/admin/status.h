// "/api/status": the console's health banner and the line naming the
// geolocation source. It reads only what is in memory: no disk, no network.
#ifndef QUAYLOCK_ADMIN_STATUS_H_
#define QUAYLOCK_ADMIN_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/console.h"
#include "admin/sessions.h"
#include "base/time.h"
#include "dns/table.h"
#include "geo/metrics.h"
#include "geo/source.h"
#include "http/request.h"
#include "http/response.h"
#include "store/store.h"

namespace quaylock::admin {

// etcd's own state as the last reading of it found (with an etcd store).
struct EtcdView {
  // A reading has worked; the fields below "error" are from the last one
  // that did.
  bool read = false;
  std::string error;  // why the last reading failed; empty when it worked
  Time read_at;
  std::string endpoint;   // the member that answered ("http://host:port")
  std::string member_id;  // its ID, in decimal as etcd writes it
  std::string version;
  int64_t db_size = 0;
  int64_t db_size_in_use = 0;
  int64_t db_size_quota = 0;  // 0: not told (etcd before 3.5)
  bool has_leader = false;
  int64_t raft_term = 0;
  int64_t raft_index = 0;
  struct Alarm {
    std::string member_id;
    std::string type;  // "NOSPACE", "CORRUPT"
  };
  std::vector<Alarm> alarms;
  // The last change refused as larger than etcd takes, since the start.
  struct TooLarge {
    std::string rule;  // empty: not one rule (the settings, or several)
    int64_t bytes = 0;
    std::string message;
    Time at;
  };
  std::optional<TooLarge> too_large;
};

// The reply: {"geolocation":{"source":…, and "file" and "built" for a
// database, "host" for the service},"ok":…,"problems":[{"kind":…,
// "message":…}]}, keys in ascending order. A problem ("store") while the
// shared store cannot be reached (`outage`: a short message, with the full
// cause in "detail" and "since"), one per document that cannot be used
// ("policy", "settings"), one ("geolocation") while lookups failed in the
// last five minutes, and one ("dns", with "names" and "since") while DNS
// lookups of name entries are failing; ok is true when there is none. With `etcd`, an "etcd"
// object: {"alarms":[{"alarm":…, "memberID":…}],"dbSize":…,"dbSizeInUse":…,"dbSizeQuota" when told,
// "endpoint":…,"error" when the last reading failed,"hasLeader":…,
// "memberID":…,"raftIndex":…,"raftTerm":…,"readAt":…,"version":…} (only
// "error", if any, before a reading has worked), and a problem ("etcd")
// per alarm raised.
std::string statusBody(const geo::SourceView& source,
                       const std::vector<store::Store::Unusable>& unusable,
                       const geo::RecentFailures::Summary& failures,
                       const std::optional<store::Outage>& outage = std::nullopt,
                       const std::optional<EtcdView>& etcd = std::nullopt,
                       const dns::Failing& dns = {});

// GET (else 405), for every session: it tells nothing of any rule.
void handleAPIStatus(Console& console, const http::Request& request, http::Response& response,
                     const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_STATUS_H_
