// Adding and removing an address by allowlist token: what the public
// endpoint does, as plain functions of the store and the geolocation
// client. The token alone picks the rule; the caller never names it.
//
// An add is store::addEntry: the country check and the label lookup run
// with no lock held, between a span that finds the token's rule and one
// that tests again that the rule exists and the address is not yet listed.
// A failed save is answered with its error and changes nothing.
#ifndef QUAYLOCK_SELFSERVICE_ALLOWLIST_H_
#define QUAYLOCK_SELFSERVICE_ALLOWLIST_H_

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "audit/appender.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "geo/locator.h"
#include "http/response.h"
#include "store/store.h"
#include "throttle/signin_regulator.h"

namespace quaylock::selfservice {

// What the endpoint works with. Owned by the service; must outlive the route.
struct SelfService {
  store::Store& store;
  geo::Locator& locator;
  throttle::SigninRegulator& regulator;
  // Where changes are recorded; null: nowhere but the log.
  audit::AuditLog* audit = nullptr;
};

// The request body of both methods. Keys: "token", "ip", and for an add
// "ttl" (a lifetime like "2h"; the rule's selfServiceTTL, when shorter,
// wins).
struct PublicRequest {
  std::string token;
  std::string ip;
  std::string ttl;
};

// Reads a request body; a failure is answered "Invalid JSON".
Result<PublicRequest> readPublicRequest(std::string_view body);

// What one call answers. Reply keys: "ok", "error", "proxyName", "ip",
// "removed", "expiresAt".
struct PublicResult {
  bool ok = false;
  std::string error;             // when !ok
  bool country_refused = false;  // the country check refused: status 403
  std::string proxy_name;        // when ok
  std::string ip;                // when ok: the address text stored or looked for
  std::optional<bool> removed;   // removals only
  bool unknown_token = false;    // no rule holds the token
  bool changed = false;          // when ok: the rule's entries changed
  Time expires_at;               // when ok: the entry's expiry; zero: never
  store::AllowEntries evicted;   // self-service entries removed for the rule's cap
};

// Adds the address (trimmed; the caller's own address when empty) to the
// rule holding the token, as a self-service entry, or renews the expiry of
// the listed one (see store::EntryTerms). `caller_ip` is the request's
// client address. The country check, the label lookup and the save are
// awaited.
boost::asio::awaitable<PublicResult> addAddress(SelfService& service, const Context& ctx,
                                                PublicRequest request, std::string caller_ip);

// Removes every entry with exactly the address text from the rule holding
// the token, whatever the rule's switches say.
// The save is awaited.
boost::asio::awaitable<PublicResult> removeAddress(store::Store& store, PublicRequest request);

// Writes a result: status 200 when it is ok, else 400; the compact JSON
// reply.
void sendPublicResult(http::Response& response, const PublicResult& result);

// Writes a refusal of the country check: status 403, the same body form.
void sendCountryRefusal(http::Response& response, std::string_view message);

}  // namespace quaylock::selfservice

#endif  // QUAYLOCK_SELFSERVICE_ALLOWLIST_H_
