/*
 * Wires two paths to the access checks: each route gets a pair of callables that pass the same
 * dependencies, request and response on, the first to the full handler and the second to its Quick
 * counterpart.
 */
#include "access/routes.h"

#include "access/auth_check.h"

namespace quaylock::access {

void addAccessRoutes(http::Router& router, const AccessDeps& deps) {
  // The lambdas copy this pointer, not the object, so both routes see later changes to it.
  const AccessDeps* d = &deps;
  router.add(
      "/handler",
      [d](const http::Request& request, http::Response& response) {
        return handler(*d, request, response);
      },
      [d](const http::Request& request, http::Response& response) {
        return handlerQuick(*d, request, response);
      });
  router.add(
      "/api/auth/check",
      [d](const http::Request& request, http::Response& response) {
        return handleAPIAuthCheck(*d, request, response);
      },
      [d](const http::Request& request, http::Response& response) {
        return handleAPIAuthCheckQuick(*d, request, response);
      });
}

}  // namespace quaylock::access
