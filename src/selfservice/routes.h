// The public self-service route, for the service's route table.
#ifndef QUAYLOCK_SELFSERVICE_ROUTES_H_
#define QUAYLOCK_SELFSERVICE_ROUTES_H_

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "selfservice/allowlist.h"

namespace quaylock::selfservice {

// Registers "/api/public/whitelist". Outside programs call it with a token
// and no session, so it sits neither behind the console's session gate nor
// behind its refusal of cross-origin writes. The service must outlive the
// router.
void addSelfServiceRoutes(http::Router& router, SelfService& service);

// POST adds, DELETE removes; any other method is answered 405 in plain text.
boost::asio::awaitable<void> handleAPIPublicAllowlist(SelfService& service,
                                                      const http::Request& request,
                                                      http::Response& response);
boost::asio::awaitable<void> handleAPIPublicAllowlistPost(SelfService& service,
                                                          const http::Request& request,
                                                          http::Response& response);
boost::asio::awaitable<void> handleAPIPublicAllowlistDelete(SelfService& service,
                                                            const http::Request& request,
                                                            http::Response& response);

}  // namespace quaylock::selfservice

#endif  // QUAYLOCK_SELFSERVICE_ROUTES_H_
