#include "access/routes.h"

#include "access/auth_check.h"
#include "access/plugin_handler.h"

namespace quaylock::access {

void addAccessRoutes(http::Router& router, const store::Store& store, geo::Locator& locator) {
  router.add(
      "/handler",
      [&store, &locator](const http::Request& request, http::Response& response) {
        return handler(store, locator, request, response);
      },
      [&store](const http::Request& request, http::Response& response) {
        return handlerQuick(store, request, response);
      });
  router.add(
      "/api/auth/check",
      [&store, &locator](const http::Request& request, http::Response& response) {
        return handleAPIAuthCheck(store, locator, request, response);
      },
      [&store](const http::Request& request, http::Response& response) {
        return handleAPIAuthCheckQuick(store, request, response);
      });
}

}  // namespace quaylock::access
