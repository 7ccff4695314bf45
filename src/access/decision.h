// The one access decision of the service: may a user connecting from an
// address use a proxy? Asked by the frp plugin endpoint for every user
// connection and by the forward-auth check for every guarded HTTP request.
//
// The decision itself is synchronous and waits on nothing: it answers either
// a final decision or the address whose country it needs. The caller looks
// that country up (awaiting it in a handler) and finishes the decision with
// the result.
#ifndef QUAYLOCK_ACCESS_DECISION_H_
#define QUAYLOCK_ACCESS_DECISION_H_

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Either a final decision, or a country restriction that needs the country
// of `address`. `countries` points into the policy snapshot decided on,
// which the caller keeps alive until it finishes.
struct Verdict {
  std::optional<Decision> decision;
  std::string address;
  const std::vector<std::string>* countries = nullptr;
};

// `proxyName` is the exact key of the rule (not trimmed, case-sensitive);
// `remoteAddr` is "host:port", "[v6]:port" or a bare address. Reads one
// policy snapshot and takes no lock.
Verdict decideUserConn(const store::Policy& policy, std::string_view proxyName,
                       std::string_view remoteAddr);
// The same for a client address already taken out of its peer text (as
// written; a text that is not an address matches no list).
Verdict decideClientAddress(const store::Policy& policy, std::string_view proxyName,
                            std::string_view address);
// Finishes a verdict that needed a country with the lookup's outcome.
Decision finishWithCountry(const Verdict& verdict, const Result<geo::Location>& found);
// The decision of a verdict: at once when final, else after the awaited
// lookup (not tied to the caller: it fills the cache even if the caller is
// gone). The caller keeps the snapshot alive until it returns.
boost::asio::awaitable<Decision> finishDecision(Verdict verdict, geo::Locator& locator);

// Both steps, the lookup awaited. The lookup is not tied to the caller: once
// started it fills the cache for the next connection even if this one is
// gone. Never fails: every failure on the way is a refusal with its reason.
boost::asio::awaitable<Decision> checkUserConn(const store::Policy& policy, geo::Locator& locator,
                                               std::string_view proxyName,
                                               std::string_view remoteAddr);
boost::asio::awaitable<Decision> checkClientAddress(const store::Policy& policy,
                                                    geo::Locator& locator,
                                                    std::string_view proxyName,
                                                    std::string_view address);

// Both steps with a locator that answers at once (tests, benchmarks).
Decision checkUserConn(const store::Policy& policy, geo::ImmediateLocator& locator,
                       std::string_view proxyName, std::string_view remoteAddr);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_DECISION_H_
