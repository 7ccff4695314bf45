// The one access decision of the service: may a user connecting from an
// address use a proxy? Asked by the frp plugin endpoint for every user
// connection and by the forward-auth check for every guarded HTTP request.
#ifndef QUAYLOCK_ACCESS_DECISION_H_
#define QUAYLOCK_ACCESS_DECISION_H_

#include <string>
#include <string_view>

#include "geo/locator.h"
#include "store/policy.h"

namespace quaylock::access {

// reject false and an empty reason let the connection through. The reason
// texts are an interface: frps logs them, the forward-auth check returns them
// and the access-denied page recognises them by their words.
struct Decision {
  bool reject = false;
  std::string reason;
};

// `proxyName` is the exact key of the rule (not trimmed, case-sensitive);
// `remoteAddr` is "host:port", "[v6]:port" or a bare address. Reads one
// policy snapshot, taking no lock; the geolocation lookup runs to its end
// whoever waits for it. Never fails: every failure on the way is a refusal
// with its reason.
Decision checkUserConn(const store::Policy& policy, geo::Locator& locator,
                       std::string_view proxyName, std::string_view remoteAddr);

// The same for a client address already taken out of its peer text (as
// written; a text that is not an address matches no list).
Decision checkClientAddress(const store::Policy& policy, geo::Locator& locator,
                            std::string_view proxyName, std::string_view address);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_DECISION_H_
