#include "admin/routes.h"

#include <string>
#include <utility>

#include "admin/credentials.h"
#include "admin/editing.h"
#include "admin/gate.h"
#include "admin/listing.h"
#include "admin/signin.h"
#include "admin/switches.h"
#include "core/reply.h"
#include "web/serve.h"

namespace quaylock::admin {
namespace {

using ConsoleHandler = void (*)(Console&, const http::Request&, http::Response&,
                                const SessionInfo&);

// A gated console API route; writes from other sites are refused once the
// gate has let the request in.
void addGatedAPI(http::Router& router, Console& console, std::string path, ConsoleHandler handler) {
  router.add(std::move(path),
             requireSession(console.sessions, [&console, handler](const http::Request& request,
                                                                  http::Response& response,
                                                                  const SessionInfo& caller) {
               if (isCrossOriginWrite(request)) {
                 writeJSONForbidden(response, "cross-origin request refused");
                 return;
               }
               handler(console, request, response, caller);
             }));
}

}  // namespace

void handleIndex(const http::Request& request, http::Response& response) {
  if (request.path() != "/") {
    core::sendPlain(response, 404, "404 page not found");
    return;
  }
  web::serveConsolePage(response, authRequired());
}

void addConsoleRoutes(http::Router& router, Console& console) {
  router.add("/", requireSession(console.sessions,
                                 [](const http::Request& request, http::Response& response,
                                    const SessionInfo&) { handleIndex(request, response); }));
  router.add("/login", [&console](const http::Request& request, http::Response& response) {
    handleLoginPage(console, request, response);
  });
  router.add("/api/login",
             refuseCrossOrigin([&console](const http::Request& request, http::Response& response) {
               handleAPILogin(console, request, response);
             }));
  router.add("/api/logout",
             refuseCrossOrigin([&console](const http::Request& request, http::Response& response) {
               handleAPILogout(console, request, response);
             }));

  addGatedAPI(router, console, "/api/session",
              [](Console&, const http::Request& request, http::Response& response,
                 const SessionInfo& caller) { handleAPISession(request, response, caller); });
  addGatedAPI(router, console, "/api/client-ip",
              [](Console& c, const http::Request& request, http::Response& response,
                 const SessionInfo&) { handleAPIClientIP(c, request, response); });
  addGatedAPI(router, console, "/api/list", handleAPIList);
  addGatedAPI(router, console, "/api/settings", handleAPISettings);
  addGatedAPI(router, console, "/api/rule/add", handleAPIRuleAdd);
  addGatedAPI(router, console, "/api/ip/add", handleAPIIPAdd);
  addGatedAPI(router, console, "/api/ip/remove", handleAPIIPRemove);
  addGatedAPI(router, console, "/api/rule/remove", handleAPIRuleRemove);
  addGatedAPI(router, console, "/api/token/rotate", handleAPITokenRotate);
  addGatedAPI(router, console, "/api/rule/restricted", handleAPIRuleRestricted);
  addGatedAPI(router, console, "/api/rule/ip-whitelist", handleAPIRuleIPWhitelist);
  addGatedAPI(router, console, "/api/rule/geo-restrict", handleAPIRuleGeoRestrict);
  addGatedAPI(router, console, "/api/rule/caddy-auth", handleAPIRuleCaddyAuth);
  addGatedAPI(router, console, "/api/rule/countries", handleAPIRuleCountries);
}

}  // namespace quaylock::admin
