// The console's routes, for the service's route table.
#ifndef QUAYLOCK_ADMIN_ROUTES_H_
#define QUAYLOCK_ADMIN_ROUTES_H_

#include "admin/console.h"
#include "http/router.h"

namespace quaylock::admin {

// Registers "/" (console page, and every path no other route takes),
// "/login", "/api/login", "/api/logout" and the eighteen console API routes,
// the gate in front of nineteen of them. Without sign-in, every one of them
// answers only a console host (console_guard.h). The routes that change
// something take POST alone (the settings route GET as well) and refuse
// other sites whatever the method. The console must outlive the router.
void addConsoleRoutes(http::Router& router, Console& console);

// The "/" route: the console page at "/", 404 for every other path.
void handleIndex(const Console& console, const http::Request& request, http::Response& response);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_ROUTES_H_
