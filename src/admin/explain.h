// "/api/explain": why a check of an address for a proxy would end as it
// does, stage by stage.
#ifndef QUAYLOCK_ADMIN_EXPLAIN_H_
#define QUAYLOCK_ADMIN_EXPLAIN_H_

#include <boost/asio/awaitable.hpp>

#include "admin/console.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::admin {

// GET (else 405) with "proxy" (or "name" or "proxyName"), "ip", and
// optionally "country" (used instead of a lookup), "endpoint" ("frp", the
// default, or "auth") and "peer" (the reverse proxy asking a forward-auth
// check). An administrator may explain
// any proxy, a scoped session only its own (403), without "peer" (403), and
// sees the admin-address and trusted-proxy stages without their entries. A
// bad query is answered {"error":…,"ok":false}.
boost::asio::awaitable<void> handleAPIExplain(Console& console, const http::Request& request,
                                              http::Response& response, const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_EXPLAIN_H_
