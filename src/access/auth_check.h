// "/api/auth/check": the forward-auth check that a trusted reverse proxy
// (Caddy's forward_auth, nginx's auth_request, Traefik's ForwardAuth) asks
// before it passes a client's request on. 200 lets the client through; a
// refusal is an error status with a small JSON body or, for browsers, the
// access-denied page.
#ifndef QUAYLOCK_ACCESS_AUTH_CHECK_H_
#define QUAYLOCK_ACCESS_AUTH_CHECK_H_

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "access/decision.h"
#include "access/deny_page.h"
#include "access/plugin_handler.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::access {

// GET or HEAD from a trusted proxy, naming the rule in the query ("proxy")
// or by the host asked for (X-Forwarded-Host, else Host), and the client
// address in the forwarded headers. A rule with caddyAuth off
// lets every request through.
boost::asio::awaitable<void> handleAPIAuthCheck(const AccessDeps& deps,
                                                const http::Request& request,
                                                http::Response& response);

// The same request answered at once, when its decision needs no country
// lookup (true); false, with nothing written or logged, when it does.
bool handleAPIAuthCheckQuick(const AccessDeps& deps, const http::Request& request,
                             http::Response& response);

// Whether the query's "format" is "json" in any letter case.
bool wantsAuthCheckJSON(const http::Request& request);

// The reply to a decision: 200 when it lets through; for a refusal its
// status alone for HEAD, {"ok":false,"error":"..."} when JSON is wanted,
// otherwise the access-denied page, which names `proxy` (the rule the
// check judged by: the query's, or the one its host chose) and shows
// `client` (the client address the check decided on; empty: none), the
// time, and `form` when given.
void sendAuthCheckReply(http::Response& response, const http::Request& request,
                        const Decision& decision, std::string_view proxy, std::string_view client,
                        const RequestForm* form = nullptr);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_AUTH_CHECK_H_
