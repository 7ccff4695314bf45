#include "admin/routes.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "admin/console_guard.h"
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

// Where the console's routes are added: without sign-in, each of them answers
// only requests to a console host.
struct ConsoleRouter {
  http::Router& table;
  const Config& config;

  void add(std::string path, http::Handler handler) const {
    table.add(std::move(path), consoleHostOnly(config, std::move(handler)));
  }
};

// A gated console API route; writes from other sites are refused once the
// gate has let the request in.
void addGatedAPI(const ConsoleRouter& router, Console& console, std::string path,
                 ConsoleHandler handler) {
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

// A console API route that changes something: POST only, and refused to
// other sites whatever the method, before the handler reads a body.
template <ConsoleHandler F>
boost::asio::awaitable<void> change(Console& console, const http::Request& request,
                                    http::Response& response, const SessionInfo& caller) {
  if (refusedChange(request, response, "POST")) co_return;
  co_await F(console, request, response, caller);
}

// The settings route also reads them, with GET.
boost::asio::awaitable<void> settingsRoute(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller) {
  if (refusedChange(request, response, "GET, POST")) co_return;
  co_await handleAPISettings(console, request, response, caller);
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

void addConsoleRoutes(http::Router& table, Console& console) {
  const ConsoleRouter router{table, console.config};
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
  router.add(
      "/api/login",
      postOnly(http::plain([&console](const http::Request& request, http::Response& response) {
        handleAPILogin(console, request, response);
      })));
  router.add(
      "/api/logout",
      postOnly(http::plain([&console](const http::Request& request, http::Response& response) {
        handleAPILogout(console, request, response);
      })));

  addGatedAPI(router, console, "/api/session", now<sessionOf>);
  addGatedAPI(router, console, "/api/client-ip", now<clientIPOf>);
  addGatedAPI(router, console, "/api/list", handleAPIList);
  addGatedAPI(router, console, "/api/settings", settingsRoute);
  addGatedAPI(router, console, "/api/rule/add", change<handleAPIRuleAdd>);
  addGatedAPI(router, console, "/api/ip/add", change<handleAPIIPAdd>);
  addGatedAPI(router, console, "/api/ip/remove", change<handleAPIIPRemove>);
  addGatedAPI(router, console, "/api/rule/remove", change<handleAPIRuleRemove>);
  addGatedAPI(router, console, "/api/token/rotate", change<handleAPITokenRotate>);
  addGatedAPI(router, console, "/api/rule/restricted", change<handleAPIRuleRestricted>);
  addGatedAPI(router, console, "/api/rule/ip-whitelist", change<handleAPIRuleIPWhitelist>);
  addGatedAPI(router, console, "/api/rule/geo-restrict", change<handleAPIRuleGeoRestrict>);
  addGatedAPI(router, console, "/api/rule/caddy-auth", change<handleAPIRuleCaddyAuth>);
  addGatedAPI(router, console, "/api/rule/countries", change<handleAPIRuleCountries>);
  addGatedAPI(router, console, "/api/explain", handleAPIExplain);
}

}  // namespace quaylock::admin
