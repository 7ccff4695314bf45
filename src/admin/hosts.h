// The host names of a rule, by which a forward-auth check that names no
// proxy finds it (store/hosts.h), for administrators.
#ifndef QUAYLOCK_ADMIN_HOSTS_H_
#define QUAYLOCK_ADMIN_HOSTS_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "admin/console.h"
#include "admin/sessions.h"
#include "audit/changes.h"
#include "base/error.h"
#include "http/request.h"
#include "http/response.h"
#include "store/store.h"

namespace quaylock::admin {

// Replaces the hosts of the rule under `name` with `hosts`, normalised
// (empty: none), in force once written. Refusals: "Unknown proxy", the
// pattern that is not one (`hosts: "<text>" is not a host name or *.name`),
// "host already used by rule <other>: <pattern>", or the write's error;
// nothing changes then.
Status setRuleHosts(store::Store& store, std::string_view name,
                    const std::vector<std::string>& hosts, audit::RuleVersions* versions = nullptr);

// POST {"proxyName" (or "name"), "hosts": ["app.example.net", "*.example.net"]}.
// A pattern that cannot be used or is another rule's is refused with 400.
boost::asio::awaitable<void> handleAPIRuleHosts(Console& console, const http::Request& request,
                                                http::Response& response,
                                                const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_HOSTS_H_
