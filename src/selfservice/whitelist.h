// Adding and removing an address by whitelist token: what the public
// endpoint does, as plain functions of the store and the geolocation
// client. The token alone picks the rule; the caller never names it.
//
// An add holds the store's writer in two short spans: the first finds the
// rule and ends early when the add cannot or need not happen; then the
// country check and the label lookup run with no lock held, since either
// may wait on the geolocation service; the second span tests again that the
// rule still exists and the address is not yet listed, and appends. Saves
// follow the update that made the change; a failed save is answered with
// its error and the change stays in memory, reaching the file with the next
// successful save.
#ifndef QUAYLOCK_SELFSERVICE_WHITELIST_H_
#define QUAYLOCK_SELFSERVICE_WHITELIST_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "geo/locator.h"
#include "http/response.h"
#include "store/store.h"

namespace quaylock::selfservice {

// What the endpoint works with. Owned by the service; must outlive the route.
struct SelfService {
  store::Store& store;
  geo::Locator& locator;
};

// The request body of both methods. Keys: "token", "ip".
struct PublicRequest {
  std::string token;
  std::string ip;
};

// Reads a request body; a failure is answered "Invalid JSON".
Result<PublicRequest> readPublicRequest(std::string_view body);

// What one call answers. Reply keys: "ok", "error", "proxyName", "ip",
// "removed".
struct PublicResult {
  bool ok = false;
  std::string error;             // when !ok
  bool country_refused = false;  // the country check refused: status 403
  std::string proxy_name;        // when ok
  std::string ip;                // when ok: the address text stored or looked for
  std::optional<bool> removed;   // removals only
};

// Adds the address (trimmed; the caller's own address when empty) to the
// rule holding the token. `caller_ip` is the request's client address.
PublicResult addAddress(SelfService& service, const Context& ctx, const PublicRequest& request,
                        std::string_view caller_ip);

// Removes every entry with exactly the address text from the rule holding
// the token, whatever the rule's switches say.
PublicResult removeAddress(store::Store& store, const PublicRequest& request);

// Writes a result: status 200 when it is ok, else 400; the compact JSON
// reply.
void sendPublicResult(http::Response& response, const PublicResult& result);

// Writes a refusal of the country check: status 403, the same body form.
void sendCountryRefusal(http::Response& response, std::string_view message);

}  // namespace quaylock::selfservice

#endif  // QUAYLOCK_SELFSERVICE_WHITELIST_H_
