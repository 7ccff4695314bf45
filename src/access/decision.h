// The one access decision of the service: may a user connecting from an
// address use a proxy? Asked by the frp plugin endpoint for every user
// connection and by the forward-auth check for every guarded HTTP request.
#ifndef QUAYLOCK_ACCESS_DECISION_H_
#define QUAYLOCK_ACCESS_DECISION_H_

#include <string>
#include <string_view>

#include "geo/locator.h"
#include "store/store.h"

namespace quaylock::access {

// reject false and an empty reason let the connection through. The reason
// texts are an interface: frps logs them, the forward-auth check returns them
// and the access-denied page recognises them by their words.
struct Decision {
  bool reject = false;
  std::string reason;
};

// `proxyName` is the exact key of the rule (not trimmed, case-sensitive);
// `remoteAddr` is "host:port", "[v6]:port" or a bare address. Takes the read
// locks of the store one at a time, never across the geolocation lookup,
// which runs to its end whoever waits for it. Never fails: every failure on
// the way is a refusal with its reason.
Decision checkUserConn(const store::Store& store, geo::Locator& locator, std::string_view proxyName,
                       std::string_view remoteAddr);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_DECISION_H_
