#include "admin/explain.h"

#include <string>

#include "access/explain.h"
#include "admin/api_reply.h"
#include "admin/gate.h"
#include "admin/reading.h"
#include "admin/rights.h"
#include "base/utf8.h"

namespace quaylock::admin {

inline constexpr std::string_view kExplainOwnProxy = "You can only explain your assigned proxy";
inline constexpr std::string_view kExplainPeer =
    "Administrator session required to explain a check from a given peer";

boost::asio::awaitable<void> handleAPIExplain(Console& console, const http::Request& request,
                                              http::Response& response, const SessionInfo& caller) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    co_return;
  }
  // "proxy", as the forward-auth check takes it, or the console's keys.
  constexpr std::string_view kKeys[] = {"proxy", "name", "proxyName"};
  const std::optional<std::string> proxy = proxyNameOf(proxyNameQuery(request, kKeys), response);
  if (!proxy) co_return;
  auto param = [&](std::string_view name) { return request.queryValue(name).value_or(""); };
  Result<access::ExplainQuery> query = access::makeExplainQuery(
      *proxy, param("ip"), param("country"), param("endpoint"), param("peer"), param("host"));
  if (!query) {
    sendError(response, query.error().message);
    co_return;
  }
  if (!mayManage(caller, query->proxy)) {
    writeJSONForbidden(response, kExplainOwnProxy);
    co_return;
  }
  // Whether an address is a trusted proxy is the settings' to tell, which a
  // token session is not shown; its stages say only passed or not.
  if (!isAdministrator(caller) && request.queryValue("peer")) {
    writeJSONForbidden(response, kExplainPeer);
    co_return;
  }
  query->shows_settings = isAdministrator(caller);
  // A stage may read a whole list of the rule or the settings.
  access::Explanation explanation = co_await onReadingThread(access::explain(
      std::move(*query), console.store.snapshot(), console.config, console.locator));
  reply::send(response, access::explanationJSON(explanation));
}

}  // namespace quaylock::admin
