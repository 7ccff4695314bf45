#include "selfservice/routes.h"

#include <string>

#include "addr/client_ip.h"
#include "core/reply.h"

namespace quaylock::selfservice {

void addSelfServiceRoutes(http::Router& router, SelfService& service) {
  router.add("/api/public/whitelist",
             [&service](const http::Request& request, http::Response& response) {
               handleAPIPublicWhitelist(service, request, response);
             });
}

void handleAPIPublicWhitelist(SelfService& service, const http::Request& request,
                              http::Response& response) {
  if (request.method() == "POST") {
    handlePublicWhitelistPost(service, request, response);
  } else if (request.method() == "DELETE") {
    handlePublicWhitelistDelete(service, request, response);
  } else {
    core::sendMethodNotAllowed(response);
  }
}

void handlePublicWhitelistPost(SelfService& service, const http::Request& request,
                               http::Response& response) {
  Result<PublicRequest> body = readPublicRequest(request.body());
  if (!body) {
    sendPublicResult(response, {.error = "Invalid JSON"});
    return;
  }
  const std::string caller =
      addr::clientIPFromRequest(service.store.snapshot()->settings().trusted_proxies(), request);
  const PublicResult result = addAddress(service, request.context(), *body, caller);
  if (result.country_refused) {
    sendCountryRefusal(response, result.error);
  } else {
    sendPublicResult(response, result);
  }
}

void handlePublicWhitelistDelete(SelfService& service, const http::Request& request,
                                 http::Response& response) {
  Result<PublicRequest> body = readPublicRequest(request.body());
  if (!body) {
    sendPublicResult(response, {.error = "Invalid JSON"});
    return;
  }
  sendPublicResult(response, removeAddress(service.store, *body));
}

}  // namespace quaylock::selfservice
