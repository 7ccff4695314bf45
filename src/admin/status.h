// "/api/status": the console's health banner and the line naming the
// geolocation source. It reads only what is in memory: no disk, no network.
#ifndef QUAYLOCK_ADMIN_STATUS_H_
#define QUAYLOCK_ADMIN_STATUS_H_

#include <string>
#include <vector>

#include "admin/console.h"
#include "admin/sessions.h"
#include "geo/metrics.h"
#include "geo/source.h"
#include "http/request.h"
#include "http/response.h"
#include "store/store.h"

namespace quaylock::admin {

// The reply: {"geolocation":{"source":…, and "file" and "built" for a
// database, "host" for the service},"ok":…,"problems":[{"kind":…,
// "message":…}]}, keys in ascending order. A problem ("store") while the
// shared store cannot be reached (`store_unavailable`, its cause), one per
// document that cannot be used ("policy", "settings") and one
// ("geolocation") while lookups failed in the last five minutes; ok is true
// when there is none.
std::string statusBody(const geo::SourceView& source,
                       const std::vector<store::Store::Unusable>& unusable,
                       const geo::RecentFailures::Summary& failures,
                       std::string_view store_unavailable = {});

// GET (else 405), for every session: it tells nothing of any rule.
void handleAPIStatus(Console& console, const http::Request& request, http::Response& response,
                     const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_STATUS_H_
