#include "selfservice/routes.h"

#include <string>

#include "addr/client_ip.h"
#include "reply/send.h"

namespace quaylock::selfservice {

void addSelfServiceRoutes(http::Router& router, SelfService& service) {
  router.add("/api/public/whitelist",
             [&service](const http::Request& request, http::Response& response) {
               return handleAPIPublicWhitelist(service, request, response);
             });
}

boost::asio::awaitable<void> handleAPIPublicWhitelist(SelfService& service,
                                                      const http::Request& request,
                                                      http::Response& response) {
  if (request.method() == "POST") {
    co_await handlePublicWhitelistPost(service, request, response);
  } else if (request.method() == "DELETE") {
    co_await handlePublicWhitelistDelete(service, request, response);
  } else {
    reply::sendMethodNotAllowed(response);
  }
}

boost::asio::awaitable<void> handlePublicWhitelistPost(SelfService& service,
                                                       const http::Request& request,
                                                       http::Response& response) {
  Result<PublicRequest> body = readPublicRequest(request.body());
  if (!body) {
    sendPublicResult(response, {.error = "Invalid JSON"});
    co_return;
  }
  const std::string caller = addr::clientIPFromRequest(
      service.store.snapshot()->settings().trusted_proxies(), request.remoteAddr(), request);
  const PublicResult result = co_await addAddress(service, request.context(), *body, caller);
  if (result.country_refused) {
    sendCountryRefusal(response, result.error);
  } else {
    sendPublicResult(response, result);
  }
}

boost::asio::awaitable<void> handlePublicWhitelistDelete(SelfService& service,
                                                         const http::Request& request,
                                                         http::Response& response) {
  Result<PublicRequest> body = readPublicRequest(request.body());
  if (!body) {
    sendPublicResult(response, {.error = "Invalid JSON"});
    co_return;
  }
  const PublicResult result = co_await removeAddress(service.store, *body);
  sendPublicResult(response, result);
}

}  // namespace quaylock::selfservice
