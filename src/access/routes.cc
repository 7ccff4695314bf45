/*
 * Binds the three access paths to their handlers. The first two give the router a pair, a full
 * handler and a quick one tried without a coroutine; the form has a single handler.
 */
#include "access/routes.h"

#include "access/auth_check.h"
#include "access/request_form.h"

namespace quaylock::access {

void addAccessRoutes(http::Router& router, const AccessDeps& deps) {
  const AccessDeps* d = &deps;
  router.add(
      "/handler",
      [d](const http::Request& request, http::Response& response) {
        // The lambda only returns handlePlugin()'s awaitable and is no coroutine itself: the
        // captured pointer is read before the call returns, so the wait does not depend on the
        // lambda.
        return handlePlugin(*d, request, response);
      },
      [d](const http::Request& request, http::Response& response) {
        return handlePluginQuick(*d, request, response);
      },
      // frps sends other operations than NewUserConn here too, some of them large.
      http::MaxBody{1024 * 1024});
  router.add(
      "/api/auth/check",
      [d](const http::Request& request, http::Response& response) {
        return handleAPIAuthCheck(*d, request, response);
      },
      [d](const http::Request& request, http::Response& response) {
        return handleAPIAuthCheckQuick(*d, request, response);
      });
  // The deny page's form: a short JSON object.
  router.add(std::string(kRequestPath),
             http::plain([d](const http::Request& request, http::Response& response) {
               handleAccessRequest(*d, request, response);
             }),
             http::MaxBody{4096});
}

}  // namespace quaylock::access
