// The session gate in front of the console, and the refusals its handlers
// share.
#ifndef QUAYLOCK_ADMIN_GATE_H_
#define QUAYLOCK_ADMIN_GATE_H_

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/console.h"
#include "admin/sessions.h"
#include "base/config.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "store/store.h"

namespace quaylock::admin {

// A handler behind the gate: it gets the session record the gate admitted
// (the empty record, an administrator, when sign-in is not required), so a
// sign-out on another connection meanwhile never leaves it with more rights.
using GatedHandler = std::function<boost::asio::awaitable<void>(
    const http::Request&, http::Response&, const SessionInfo& caller)>;

// The first quaylock_sid cookie of the request, or empty text.
std::string sessionId(const http::Request& request);

// The record of the request's valid session, extended; the empty record
// when sign-in is not required; nullopt when there is no valid session (a
// token session whose rule no longer holds its token, and an account's
// session whose account is gone or has another role now, are ended here; an
// owner's proxies are the account's as it is now).
std::optional<SessionInfo> admittedSession(Console& console, const http::Request& request);

// Lets a request through when sign-in is not required or it carries a valid
// session or API key; otherwise answers 401 JSON for paths under "/api/"
// and a 303 to "/login" for the others, whatever the method.
http::Handler requireSession(Console& console, GatedHandler handler);

// 401 {"error":"Unauthorized","login":true,"ok":false}.
void writeUnauthorized(http::Response& response);

// 403 with {"error":message,"ok":false}.
void writeJSONForbidden(http::Response& response, std::string_view message);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_GATE_H_
