// The routes of the access checks, for the service's route table.
#ifndef QUAYLOCK_ACCESS_ROUTES_H_
#define QUAYLOCK_ACCESS_ROUTES_H_

#include "access/plugin_handler.h"
#include "http/router.h"

namespace quaylock::access {

// Registers "/handler" (frp plugin), "/api/auth/check" (forward-auth) and
// "/.quaylock/request" (the deny page's request form).
// What `deps` names must outlive the router.
void addAccessRoutes(http::Router& router, const AccessDeps& deps);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_ROUTES_H_
