// "/handler": the frp server-plugin endpoint. frps posts every NewUserConn
// here and reads allow or refuse (with a reason) from the JSON body of a 200
// reply; every other operation is allowed unchanged.
#ifndef QUAYLOCK_ACCESS_PLUGIN_HANDLER_H_
#define QUAYLOCK_ACCESS_PLUGIN_HANDLER_H_

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "access/decision.h"
#include "addr/allowlist.h"
#include "base/config.h"
#include "geo/locator.h"
#include "http/request.h"
#include "http/response.h"
#include "requests/book.h"
#include "requests/pass.h"
#include "store/store.h"

namespace quaylock::access {

// What the endpoint works with; outlives every request.
struct AccessDeps {
  const store::Store& store;
  geo::Locator& locator;
  const Config& config;
  // The peers that may call the plugin endpoint (PLUGIN_PEERS); null: any.
  const addr::Allowlist* plugin_peers = nullptr;
  // Whether the policy may have been stale for longer than allowed (the
  // shared store's watch could not confirm it); null: never. Must not wait.
  std::function<bool()> policy_too_stale;
  // Where the deny page's access requests go, and what signs its form's
  // pass; either null: the page shows no form and none is taken.
  requests::Book* requests = nullptr;
  const requests::PassSigner* passes = nullptr;
};

// boundedByStaleness with the store's staleness, asked only of decisions
// that let the check through: a refusal stays one whatever it says.
inline Decision boundedByStaleness(Decision decision, const AccessDeps& deps) {
  if (!decision.allows() || !deps.policy_too_stale) return decision;
  const bool too_stale = deps.policy_too_stale();
  return boundedByStaleness(std::move(decision), too_stale);
}

// From a peer of `plugin_peers` only (else 403 in plain text), POST only
// (else 405 in plain text). The operation comes from the query's
// "op"; for NewUserConn the body's content.proxy_name (or content.proxyName)
// and content.remote_addr are decided on.
boost::asio::awaitable<void> handlePlugin(const AccessDeps& deps, const http::Request& request,
                                          http::Response& response);

// The same request answered at once, when its decision needs no country
// lookup (true); false, with nothing written or logged, when it does.
bool handlePluginQuick(const AccessDeps& deps, const http::Request& request,
                       http::Response& response);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_PLUGIN_HANDLER_H_
