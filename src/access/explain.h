// Why a check ends as it does: the decision a check with these inputs would
// get now, and every stage it went through. Served at "/api/explain" (to a
// token session for its own proxy, without the global lists) and printed by
// `quaylock check`.
#ifndef QUAYLOCK_ACCESS_EXPLAIN_H_
#define QUAYLOCK_ACCESS_EXPLAIN_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "access/decision.h"
#include "base/config.h"
#include "base/error.h"
#include "geo/locator.h"
#include "store/state.h"

namespace quaylock::access {

struct ExplainQuery {
  Endpoint endpoint = Endpoint::kFrp;
  std::string proxy;
  std::string ip;       // the client's address
  std::string country;  // given: used instead of a lookup
  // Forward-auth: the peer that asks; empty: the first trusted proxy that is
  // a single address.
  std::string peer;
  // Forward-auth: the host asked for (lower-case, no port), which chooses
  // the rule when `proxy` is empty.
  std::string host;
  // Whether the stages name the entries of the global lists and the peer
  // (see Trace): not for a token session.
  bool shows_settings = true;
};

// Reads the query's texts ("frp" or "auth" for the endpoint; a country of
// two letters; a host, which may stand for the proxy on "auth"), trimming
// them. Fails with a message for the caller.
Result<ExplainQuery> makeExplainQuery(std::string_view proxy, std::string_view ip,
                                      std::string_view country, std::string_view endpoint,
                                      std::string_view peer, std::string_view host = {});

struct Explanation {
  ExplainQuery query;
  Decision decision;
  std::vector<Stage> stages;
};

// Decides as the endpoint would, looking the country up (awaited) when the
// decision needs one and the query gives none. Keeps `policy` alive itself.
boost::asio::awaitable<Explanation> explain(ExplainQuery query, store::Snapshot policy,
                                            const Config& config, geo::Locator& locator);

// {"allowed":…,"code":…,"endpoint":…,"host":… (when given),"ip":…,"ok":true,
//  "proxy":…,"reason":…,"stages":[{"result":…,"stage":…},…]}
std::string explanationJSON(const Explanation& explanation);

// The same for people: one line per stage, then the decision.
std::string explanationText(const Explanation& explanation);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_EXPLAIN_H_
