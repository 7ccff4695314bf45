// The switches of a rule, its country list and the terms of its
// self-service entries (their lifetime and cap), for administrators.
#ifndef QUAYLOCK_ADMIN_SWITCHES_H_
#define QUAYLOCK_ADMIN_SWITCHES_H_

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/console.h"
#include "admin/sessions.h"
#include "audit/changes.h"
#include "base/error.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::admin {

// Each sets one switch of the rule under `name`, in force once it is
// written: "Unknown proxy", the write's error (nothing changes), or success. Turning the IP
// allowlist off removes the token and every entry; turning it on gives a
// rule without a token a new one. Turning the country restriction off
// removes the countries. `versions`, when given, gets the rule as the change
// found and left it.
Status setRuleIPAllowlist(store::Store& store, std::string_view name, bool on,
                          audit::RuleVersions* versions = nullptr);
Status setRuleGeoRestrict(store::Store& store, std::string_view name, bool on,
                          audit::RuleVersions* versions = nullptr);
Status setRuleCaddyAuth(store::Store& store, std::string_view name, bool on,
                        audit::RuleVersions* versions = nullptr);
// Whether refused visitors may ask for access from the deny page.
Status setRuleRequests(store::Store& store, std::string_view name, bool on,
                       audit::RuleVersions* versions = nullptr);

// Replaces the rule's countries (normalised). The rule's addresses are tested
// against the new list first, when its IP allowlist is on, and the list takes
// effect only once they pass; a refused request never changes the rule.
// Refusals: "Unknown proxy", "Cannot apply countries: <why>", or the write's
// error (nothing changes).
boost::asio::awaitable<Status> setRuleCountries(store::Store& store, geo::Locator& locator,
                                                const Context& ctx, std::string_view name,
                                                const std::vector<std::string>& countries,
                                                audit::RuleVersions* versions = nullptr);

// Sets the lifetime and the cap of the rule's self-service entries, each
// when given: "Unknown proxy", the write's error (nothing changes), or
// success. Entries listed already keep their expiry.
Status setRuleSelfService(store::Store& store, std::string_view name,
                          const std::optional<std::string>& ttl, std::optional<int64_t> most,
                          audit::RuleVersions* versions = nullptr);

// The endpoints. None of them looks at the method: their routes take POST
// alone.
boost::asio::awaitable<void> handleAPIRuleRestricted(Console& console, const http::Request& request,
                                                     http::Response& response,
                                                     const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIRuleIPAllowlist(Console& console,
                                                      const http::Request& request,
                                                      http::Response& response,
                                                      const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIRuleGeoRestrict(Console& console,
                                                      const http::Request& request,
                                                      http::Response& response,
                                                      const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIRuleCaddyAuth(Console& console, const http::Request& request,
                                                    http::Response& response,
                                                    const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIRuleRequests(Console& console, const http::Request& request,
                                                   http::Response& response,
                                                   const SessionInfo& caller);
// {"proxyName" (or "name"), "selfServiceTTL": "8h" or "", "selfServiceMax": n}, either
// setting or both; a value that cannot be used is refused with status 400.
boost::asio::awaitable<void> handleAPIRuleSelfService(Console& console,
                                                      const http::Request& request,
                                                      http::Response& response,
                                                      const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIRuleCountries(Console& console, const http::Request& request,
                                                    http::Response& response,
                                                    const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_SWITCHES_H_
