/*
 * Serves the public allowlist endpoint, sending POST to an add and DELETE to a removal. Both
 * handlers keep one order: work out the caller's address, turn away a banned one, parse the body,
 * change the store, count an invalid token, record the change, then write the reply. The caller's
 * address ties these steps together, as the key for the regulator and the source in the audit
 * record.
 */
#include "selfservice/routes.h"

#include <string>

#include "addr/client_ip.h"
#include "audit/changes.h"
#include "reply/send.h"

namespace quaylock::selfservice {
namespace {

// Used for both the ban test and the count of failures, so the two describe the attempt alike. It
// takes `caller` as a view; the handlers keep the string in a local.
throttle::Attempt tokenCheck(std::string_view caller) {
  return {"self-service token check", caller, std::nullopt};
}

// While the caller's address is banned for failed sign-ins or invalid
// tokens: answers 429 and returns true, before the token is looked at.
bool refused(SelfService& service, std::string_view caller, http::Response& response) {
  // A wait of zero means the caller is not banned.
  const std::chrono::seconds wait = service.regulator.refusal(tokenCheck(caller));
  if (wait.count() == 0) return false;
  reply::sendTooManyFailures(response, wait);
  return true;
}

// Only a token that no rule holds counts. A missing token, a bad address, a switched-off rule or a
// country refusal leaves the flag false and costs the caller nothing.
void countInvalidToken(SelfService& service, std::string_view caller, const PublicResult& result) {
  if (result.unknown_token) service.regulator.failed(tokenCheck(caller));
}

// Reads the trusted proxies from the current snapshot on each request. The temporary snapshot
// lives until the whole return expression is done, which covers the call that uses its settings.
std::string callerOf(const SelfService& service, const http::Request& request) {
  return addr::clientIPFromRequest(service.store.snapshot()->settings().trusted_proxies(),
                                   request.remoteAddr(), request);
}

// Records an add or removal that changed the rule, before it is answered.
void recordIfChanged(SelfService& service, std::string_view caller, std::string_view action,
                     const PublicResult& result) {
  // A removal that matched nothing is ok but unchanged, so it leaves no record.
  if (!result.ok || !result.changed) return;
  boost::json::array none, one{boost::json::value(result.ip)};
  // An add is recorded as going from no address to one, a removal as one to none: the record holds
  // the address concerned, not the rule's whole list.
  audit::Change change = action == audit::action::kSelfServiceAdd
                             ? audit::ipsChange(std::move(none), std::move(one))
                             : audit::ipsChange(std::move(one), std::move(none));
  // There is no signed-in user to name, so the actor is built from the rule, as in
  // "self-service:app".
  audit::recordChange(service.audit, {.actor = "self-service:" + result.proxy_name,
                                      .source = std::string(caller),
                                      .action = std::string(action),
                                      .proxy = result.proxy_name,
                                      .before = std::move(change.first),
                                      .after = std::move(change.second)});
}

}  // namespace

void addSelfServiceRoutes(http::Router& router, SelfService& service) {
  // A token, an address and a lifetime: a few hundred bytes.
  router.add(
      "/api/public/whitelist",
      [&service](const http::Request& request, http::Response& response) {
        // Hands back the handler's awaitable instead of awaiting it here, so the suspended
        // coroutine refers to `service` itself and not to this closure.
        return handleAPIPublicAllowlist(service, request, response);
      },
      http::MaxBody{4 * 1024});
}

// The wait for the audit log stands here and not in the two handlers, so it also covers their
// early returns.
boost::asio::awaitable<void> handleAPIPublicAllowlist(SelfService& service,
                                                      const http::Request& request,
                                                      http::Response& response) {
  if (request.method() == "POST") {
    co_await handleAPIPublicAllowlistPost(service, request, response);
  } else if (request.method() == "DELETE") {
    co_await handleAPIPublicAllowlistDelete(service, request, response);
  } else {
    reply::sendMethodNotAllowed(response);
  }
  // Answered once its audit lines are in the file.
  if (service.audit != nullptr) co_await service.audit->written();
}

boost::asio::awaitable<void> handleAPIPublicAllowlistPost(SelfService& service,
                                                          const http::Request& request,
                                                          http::Response& response) {
  const std::string caller = callerOf(service, request);
  // Comes before the body is parsed, so a banned caller gets the same answer whatever it sent.
  if (refused(service, caller, response)) co_return;
  Result<PublicRequest> body = readPublicRequest(request.body());
  if (!body) {
    // `ok` stays false by default, so this goes out with status 400; the parser's own message is
    // dropped.
    sendPublicResult(response, {.error = "Invalid JSON"});
    co_return;
  }
  // `caller` is copied in, because the steps after the wait still need it.
  const PublicResult result = co_await addAddress(service, request.context(), *body, caller);
  countInvalidToken(service, caller, result);
  recordIfChanged(service, caller, audit::action::kSelfServiceAdd, result);
  // The entries the rule's cap pushed out, each its own removal.
  for (const store::AllowEntry& gone : result.evicted) {
    PublicResult removal = result;
    removal.ip = gone.ip;
    recordIfChanged(service, caller, audit::action::kSelfServiceRemove, removal);
  }
  if (result.country_refused) {
    sendCountryRefusal(response, result.error);
  } else {
    sendPublicResult(response, result);
  }
}

boost::asio::awaitable<void> handleAPIPublicAllowlistDelete(SelfService& service,
                                                            const http::Request& request,
                                                            http::Response& response) {
  const std::string caller = callerOf(service, request);
  if (refused(service, caller, response)) co_return;
  Result<PublicRequest> body = readPublicRequest(request.body());
  if (!body) {
    sendPublicResult(response, {.error = "Invalid JSON"});
    co_return;
  }
  // The caller's address is not passed on: a removal must name its address, where an add may leave
  // it blank. With no country check and no evictions, one record and one kind of reply are enough.
  const PublicResult result = co_await removeAddress(service.store, *body);
  countInvalidToken(service, caller, result);
  recordIfChanged(service, caller, audit::action::kSelfServiceRemove, result);
  sendPublicResult(response, result);
}

}  // namespace quaylock::selfservice
