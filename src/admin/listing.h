// The rule listing and the global settings.
#ifndef QUAYLOCK_ADMIN_LISTING_H_
#define QUAYLOCK_ADMIN_LISTING_H_

#include <boost/asio/awaitable.hpp>

#include "admin/console.h"
#include "admin/sessions.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::admin {

// Any method: {"rules":[rule...]} in the console form of store::writeRule,
// every rule for an administrator, the own proxy's rule for a scoped
// session. Names without a rule are left out.
boost::asio::awaitable<void> handleAPIList(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller);

// GET to handleAPISettingsGet, POST to handleAPISettingsPost, else 405.
boost::asio::awaitable<void> handleAPISettings(Console& console, const http::Request& request,
                                               http::Response& response, const SessionInfo& caller);

boost::asio::awaitable<void> handleAPISettingsGet(Console& console, const http::Request& request,
                                                  http::Response& response,
                                                  const SessionInfo& caller);

// Changes the strict flag and replaces either address list. A refused
// request (also one whose save fails) leaves the settings as they were.
boost::asio::awaitable<void> handleAPISettingsPost(Console& console, const http::Request& request,
                                                   http::Response& response,
                                                   const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_LISTING_H_
