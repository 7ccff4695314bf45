/*
 * Works out who made a console change, from the session, and from which address, from the request,
 * and hands both on to be recorded.
 */
#include "admin/console_changes.h"

#include "addr/client_ip.h"

namespace quaylock::admin {

// The first match wins, so a scoped session is named by its proxy even if a key or an account is
// set as well.
std::string actorOf(const SessionInfo& caller) {
  if (caller.scoped) return "token:" + caller.proxy_name;
  if (!caller.key.empty()) return "key:" + caller.key;
  if (!caller.account.empty()) return caller.account;
  return "admin";
}

std::string sourceOf(const store::State& policy, const http::Request& request) {
  return addr::clientIPFromRequest(policy.settings().trusted_proxies(), request.remoteAddr(),
                                   request);
}

void recordConsoleChange(const Console& console, const http::Request& request,
                         const SessionInfo& caller, std::string_view action, std::string_view proxy,
                         const audit::RuleVersions& versions) {
  // The address is resolved with the trusted proxies of the snapshot taken at this moment.
  audit::recordRuleChange(console.audit, actorOf(caller),
                          sourceOf(*console.store.snapshot(), request), action, proxy, versions);
}

}  // namespace quaylock::admin
