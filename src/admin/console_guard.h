// What the console's routes check before their handlers see a request: the
// Host the console is reached at while no sign-in protects it, requests a
// browser sent on behalf of another site, and the method of the routes that
// change something.
#ifndef QUAYLOCK_ADMIN_CONSOLE_GUARD_H_
#define QUAYLOCK_ADMIN_CONSOLE_GUARD_H_

#include <span>
#include <string>
#include <string_view>

#include "base/config.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace quaylock::admin {

// Whether a Host header value, port aside, is an IPv4 address, a bracketed
// IPv6 address, "localhost", or one of `listed` (lower case): names a page
// from another site cannot get a browser to send by pointing its own name
// at this service (DNS rebinding). Names compare without regard to case and
// to one trailing dot.
bool isConsoleHost(std::string_view host, std::span<const std::string> listed);

// Without sign-in, answers 403 to a request whose Host is not a console host
// (JSON for paths under "/api/", plain text for the pages); with sign-in,
// `handler` itself, unwrapped.
http::Handler consoleHostOnly(const Config& config, http::Handler handler);

// A request sent by a browser on behalf of another site: Sec-Fetch-Site
// present and neither "same-origin" nor "none", or, without it, an Origin
// naming another host[:port] than the request's Host. Clients that send
// neither header (scripts, curl) are never refused.
bool isCrossOrigin(const http::Request& request);

// A cross-origin request with a method that may change something (any but
// GET, HEAD and OPTIONS).
bool isCrossOriginWrite(const http::Request& request);

// For a route that only reads: answers (and returns true) a cross-origin
// write with 403 {"error":"cross-origin request refused","ok":false}.
bool refusedCrossOriginWrite(const http::Request& request, http::Response& response);

// For a route that changes something: answers (and returns true) a request
// a browser sent on behalf of another site, whatever its method, with 403,
// and a method not in `allow` ("POST", "GET, POST") with 405 and Allow.
bool refusedChange(const http::Request& request, http::Response& response, std::string_view allow);

// refusedChange() without the cross-origin refusal: for a request with an
// API key, which no browser sends on another site's behalf.
bool refusedMethod(const http::Request& request, http::Response& response, std::string_view allow);

// `handler` behind refusedChange(…, "POST").
http::Handler postOnly(http::Handler handler);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_CONSOLE_GUARD_H_
