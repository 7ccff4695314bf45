#include "admin/routes.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "admin/credentials.h"
#include "admin/editing.h"
#include "admin/explain.h"
#include "admin/gate.h"
#include "admin/listing.h"
#include "admin/signin.h"
#include "admin/switches.h"
#include "reply/send.h"
#include "web/serve.h"

namespace quaylock::admin {
namespace {

using ConsoleHandler = boost::asio::awaitable<void> (*)(Console&, const http::Request&,
                                                        http::Response&, const SessionInfo&);

boost::asio::awaitable<void> sameOriginAPI(Console& console, ConsoleHandler handler,
                                           const http::Request& request, http::Response& response,
                                           const SessionInfo& caller) {
  if (isCrossOriginWrite(request)) {
    writeJSONForbidden(response, "cross-origin request refused");
    co_return;
  }
  co_await handler(console, request, response, caller);
}

// A gated console API route; writes from other sites are refused once the
// gate has let the request in.
void addGatedAPI(http::Router& router, Console& console, std::string path, ConsoleHandler handler) {
  router.add(
      std::move(path),
      requireSession(console.config, console.sessions, console.store,
                     [&console, handler](const http::Request& request, http::Response& response,
                                         const SessionInfo& caller) {
                       return sameOriginAPI(console, handler, request, response, caller);
                     }));
}

// A console API handler that never waits.
template <void (*F)(Console&, const http::Request&, http::Response&, const SessionInfo&)>
boost::asio::awaitable<void> now(Console& console, const http::Request& request,
                                 http::Response& response, const SessionInfo& caller) {
  F(console, request, response, caller);
  co_return;
}

void sessionOf(Console&, const http::Request& request, http::Response& response,
               const SessionInfo& caller) {
  handleAPISession(request, response, caller);
}

void clientIPOf(Console& console, const http::Request& request, http::Response& response,
                const SessionInfo&) {
  handleAPIClientIP(console, request, response);
}

}  // namespace

void handleIndex(const Console& console, const http::Request& request, http::Response& response) {
  if (request.path() != "/") {
    reply::sendPlain(response, 404, "404 page not found");
    return;
  }
  web::serveConsolePage(response, console.config.authRequired());
}

void addConsoleRoutes(http::Router& router, Console& console) {
  const http::Handler index =
      http::plain([&console](const http::Request& request, http::Response& response) {
        handleIndex(console, request, response);
      });
  router.add("/", requireSession(console.config, console.sessions, console.store,
                                 [index](const http::Request& request, http::Response& response,
                                         const SessionInfo&) { return index(request, response); }));
  router.add("/login",
             http::plain([&console](const http::Request& request, http::Response& response) {
               handleLoginPage(console, request, response);
             }));
  router.add("/api/login", refuseCrossOrigin(http::plain(
                               [&console](const http::Request& request, http::Response& response) {
                                 handleAPILogin(console, request, response);
                               })));
  router.add("/api/logout", refuseCrossOrigin(http::plain(
                                [&console](const http::Request& request, http::Response& response) {
                                  handleAPILogout(console, request, response);
                                })));

  addGatedAPI(router, console, "/api/session", now<sessionOf>);
  addGatedAPI(router, console, "/api/client-ip", now<clientIPOf>);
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
  addGatedAPI(router, console, "/api/explain", handleAPIExplain);
}

}  // namespace quaylock::admin
