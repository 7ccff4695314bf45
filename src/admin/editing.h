// Creating and removing rules, adding and removing single entries, and
// replacing a rule's token. None of these looks at the method.
//
// Each change is one store update, in force once it is written: a failed
// write is answered with its error and changes nothing. Geolocation lookups
// (country checks, labels of new entries) happen before the update, never
// inside it. A token session's hold on its rule is tested again on the
// draft an address change works on, since the token may have gone after
// the gate looked.
#ifndef QUAYLOCK_ADMIN_EDITING_H_
#define QUAYLOCK_ADMIN_EDITING_H_

#include <boost/asio/awaitable.hpp>

#include "admin/console.h"
#include "admin/sessions.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::admin {

boost::asio::awaitable<void> handleAPIRuleAdd(Console& console, const http::Request& request,
                                              http::Response& response, const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIIPAdd(Console& console, const http::Request& request,
                                            http::Response& response, const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIIPRemove(Console& console, const http::Request& request,
                                               http::Response& response, const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIRuleRemove(Console& console, const http::Request& request,
                                                 http::Response& response,
                                                 const SessionInfo& caller);
boost::asio::awaitable<void> handleAPITokenRotate(Console& console, const http::Request& request,
                                                  http::Response& response,
                                                  const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_EDITING_H_
