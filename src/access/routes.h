// The routes of the access checks, for the service's route table.
#ifndef QUAYLOCK_ACCESS_ROUTES_H_
#define QUAYLOCK_ACCESS_ROUTES_H_

#include "geo/locator.h"
#include "http/router.h"
#include "store/store.h"

namespace quaylock::access {

// Registers "/handler" (frp plugin) and "/api/auth/check" (forward-auth).
// The store and the locator must outlive the router.
void addAccessRoutes(http::Router& router, const store::Store& store, geo::Locator& locator);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_ROUTES_H_
