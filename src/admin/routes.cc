#include "admin/routes.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "admin/activity.h"
#include "admin/api_keys.h"
#include "admin/bans.h"
#include "admin/console_guard.h"
#include "admin/editing.h"
#include "admin/explain.h"
#include "admin/gate.h"
#include "admin/hosts.h"
#include "admin/listing.h"
#include "admin/requests.h"
#include "admin/rights.h"
#include "admin/signin.h"
#include "admin/status.h"
#include "admin/switches.h"
#include "audit/appender.h"
#include "reply/send.h"
#include "web/serve.h"

namespace quaylock::admin {
namespace {

using ConsoleHandler = boost::asio::awaitable<void> (*)(Console&, const http::Request&,
                                                        http::Response&, const SessionInfo&);

// What a gated console API route refuses once the gate has let a request
// in, before the handler reads a body: a route that only reads (`allow`
// empty) refuses writes from other sites; a route that changes something
// takes only the methods in `allow` and refuses other sites whatever the
// method.
boost::asio::awaitable<void> guarded(Console& console, ConsoleHandler handler,
                                     std::string_view allow, const http::Request& request,
                                     http::Response& response, const SessionInfo& caller) {
  // A request with an API key is a script's: a browser never adds the
  // header on another site's behalf, so the browsers' check is not for it.
  const bool with_key = !caller.key.empty();
  const bool refused = with_key        ? !allow.empty() && refusedMethod(request, response, allow)
                       : allow.empty() ? refusedCrossOriginWrite(request, response)
                                       : refusedChange(request, response, allow);
  if (refused) co_return;
  if (caller.read_only && request.method() != "GET" && request.method() != "HEAD") {
    writeJSONForbidden(response, kReadOnlyKey);
    co_return;
  }
  co_await handler(console, request, response, caller);
}

// Runs the handler, then waits until the audit lines queued meanwhile are in
// the file: whoever reads the trail after a reply finds its change there.
boost::asio::awaitable<void> answeredAfterAudit(audit::AuditLog& audit,
                                                const http::Handler& handler,
                                                const http::Request& request,
                                                http::Response& response) {
  co_await handler(request, response);
  co_await audit.written();
}

// Where the console's routes are added: without sign-in, each of them answers
// only requests to a console host, and only once its audit lines are written.
struct ConsoleRouter {
  http::Router& table;
  const Config& config;
  audit::AuditLog* audit;

  void add(std::string path, http::Handler handler, http::MaxBody max_body = {}) const {
    if (audit != nullptr) {
      handler = [audit = audit, handler = std::move(handler)](const http::Request& request,
                                                              http::Response& response) {
        return answeredAfterAudit(*audit, handler, request, response);
      };
    }
    table.add(std::move(path), consoleHostOnly(config, std::move(handler)), max_body);
  }
};

// The routes that take whole lists (the admin addresses and trusted proxies
// of the settings, a new rule's addresses) take bodies as large as the
// server allows; every other console route takes a small JSON object.
constexpr http::MaxBody kListBody{1024 * 1024};

// A gated console API route, guarded() as `allow` says ("POST", "GET, POST",
// or empty for a route that only reads).
void addGatedAPI(const ConsoleRouter& router, Console& console, std::string path,
                 ConsoleHandler handler, std::string_view allow = {}, http::MaxBody max_body = {}) {
  router.add(std::move(path),
             requireSession(
                 console,
                 [&console, handler, allow](const http::Request& request, http::Response& response,
                                            const SessionInfo& caller) {
                   return guarded(console, handler, allow, request, response, caller);
                 }),
             max_body);
}

// A console API handler that never waits.
template <void (*F)(Console&, const http::Request&, http::Response&, const SessionInfo&)>
boost::asio::awaitable<void> now(Console& console, const http::Request& request,
                                 http::Response& response, const SessionInfo& caller) {
  // Runs to its end in one go once awaited. F is a template argument because a ConsoleHandler is a
  // bare function pointer and could not carry it as a capture.
  F(console, request, response, caller);
  co_return;
}

// Fits handleAPISession(), which needs no console, to the signature now() expects.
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
  // Unknown paths land here too, but behind the gate: with sign-in required, "/nope" gets a
  // redirect to "/login" without a session and this 404 with one.
  if (request.path() != "/") {
    reply::sendPlain(response, 404, "404 page not found");
    return;
  }
  web::serveConsolePage(response, console.config.authRequired());
}

void addConsoleRoutes(http::Router& table, Console& console) {
  const ConsoleRouter router{table, console.config, console.audit};
  const http::Handler index =
      http::plain([&console](const http::Request& request, http::Response& response) {
        handleIndex(console, request, response);
      });
  router.add("/", requireSession(console,
                                 [index](const http::Request& request, http::Response& response,
                                         const SessionInfo&) { return index(request, response); }));
  router.add("/login",
             http::plain([&console](const http::Request& request, http::Response& response) {
               handleLoginPage(console, request, response);
             }));
  router.add("/api/login",
             postOnly([&console](const http::Request& request, http::Response& response) {
               return handleAPILogin(console, request, response);
             }));
  router.add("/api/logout",
             postOnly([&console](const http::Request& request, http::Response& response) {
               return handleAPILogout(console, request, response);
             }));

  addGatedAPI(router, console, "/api/session", now<sessionOf>);
  addGatedAPI(router, console, "/api/client-ip", now<clientIPOf>);
  addGatedAPI(router, console, "/api/list", handleAPIList);
  addGatedAPI(router, console, "/api/rule/entries", handleAPIRuleEntries);
  addGatedAPI(router, console, "/api/settings", handleAPISettings, "GET, POST", kListBody);
  addGatedAPI(router, console, "/api/rule/add", handleAPIRuleAdd, "POST", kListBody);
  addGatedAPI(router, console, "/api/ip/add", handleAPIIPAdd, "POST");
  addGatedAPI(router, console, "/api/ip/remove", handleAPIIPRemove, "POST");
  addGatedAPI(router, console, "/api/rule/remove", handleAPIRuleRemove, "POST");
  addGatedAPI(router, console, "/api/token/rotate", handleAPITokenRotate, "POST");
  addGatedAPI(router, console, "/api/rule/restricted", handleAPIRuleRestricted, "POST");
  addGatedAPI(router, console, "/api/rule/ip-whitelist", handleAPIRuleIPAllowlist, "POST");
  addGatedAPI(router, console, "/api/rule/geo-restrict", handleAPIRuleGeoRestrict, "POST");
  addGatedAPI(router, console, "/api/rule/caddy-auth", handleAPIRuleCaddyAuth, "POST");
  addGatedAPI(router, console, "/api/rule/requests", handleAPIRuleRequests, "POST");
  addGatedAPI(router, console, "/api/rule/countries", handleAPIRuleCountries, "POST");
  addGatedAPI(router, console, "/api/rule/self-service", handleAPIRuleSelfService, "POST");
  addGatedAPI(router, console, "/api/rule/hosts", handleAPIRuleHosts, "POST");
  addGatedAPI(router, console, "/api/explain", handleAPIExplain);
  addGatedAPI(router, console, "/api/audit", handleAPIAudit);
  addGatedAPI(router, console, "/api/status", now<handleAPIStatus>);
  addGatedAPI(router, console, "/api/bans", handleAPIBans);
  addGatedAPI(router, console, "/api/bans/lift", handleAPIBanLift, "POST");
  addGatedAPI(router, console, "/api/keys", handleAPIKeys);
  addGatedAPI(router, console, "/api/keys/add", handleAPIKeyAdd, "POST");
  addGatedAPI(router, console, "/api/keys/revoke", handleAPIKeyRevoke, "POST");
  addGatedAPI(router, console, "/api/requests", handleAPIRequests);
  addGatedAPI(router, console, "/api/requests/approve", handleAPIRequestApprove, "POST");
  addGatedAPI(router, console, "/api/requests/refuse", handleAPIRequestRefuse, "POST");
}

}  // namespace quaylock::admin
