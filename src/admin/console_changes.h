// What the console records of the changes made through it: who made them
// (the session) and from where (the request).
#ifndef QUAYLOCK_ADMIN_CONSOLE_CHANGES_H_
#define QUAYLOCK_ADMIN_CONSOLE_CHANGES_H_

#include <string>
#include <string_view>

#include "admin/console.h"
#include "admin/sessions.h"
#include "audit/changes.h"
#include "http/request.h"
#include "store/state.h"

namespace quaylock::admin {

// "admin" (PLUGIN_USER, or no sign-in), "token:<proxy>" for a token
// session, the account's name for an account's session, "key:<name>" for
// an API key.
std::string actorOf(const SessionInfo& caller);
// The request's client address, as resolved through the trusted proxies.
std::string sourceOf(const store::State& policy, const http::Request& request);

// Records a stored change of one rule made through the console by `caller`,
// when it changed anything.
void recordConsoleChange(const Console& console, const http::Request& request,
                         const SessionInfo& caller, std::string_view action, std::string_view proxy,
                         const audit::RuleVersions& versions);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_CONSOLE_CHANGES_H_
