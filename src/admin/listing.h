// The rule listing and the global settings.
#ifndef QUAYLOCK_ADMIN_LISTING_H_
#define QUAYLOCK_ADMIN_LISTING_H_

#include <boost/asio/awaitable.hpp>

#include "admin/console.h"
#include "admin/sessions.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::admin {

// Any method. Without "q", "offset" and "limit": {"rules":[rule...]} in the
// console form of store::writeRule, every rule for an administrator, the own
// proxy's rule for a scoped session; names without a rule are left out.
// With any of them, a page of those rules (admin/rule_pages.h: rulePageJSON)
// that hold "q" (folded) in their name or an entry's ip or location, from
// "offset" (0), at most "limit" (50, up to 500); a bad offset or limit is
// 400 {"error":…,"ok":false}. Replies are built on the reading thread
// (admin/reading.h) from a listing made once per snapshot, and sent
// gzip-coded to a client that takes it when longer than 1 KiB.
boost::asio::awaitable<void> handleAPIList(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller);

// GET (else 405) with "name" (or "proxyName"), and "q", "offset" and "limit" as /api/list
// (limit 100 by default, up to 1000): a page of the rule's entries that hold
// "q" in their ip or location, in stored order (rule_pages.h: entryPageJSON).
// 400 without a name, 403 for another proxy than a scoped session's own, 404
// {"error":"Unknown proxy","ok":false} for a name without a rule.
boost::asio::awaitable<void> handleAPIRuleEntries(Console& console, const http::Request& request,
                                                  http::Response& response,
                                                  const SessionInfo& caller);

// GET to handleAPISettingsGet, POST to handleAPISettingsPost, else 405.
boost::asio::awaitable<void> handleAPISettings(Console& console, const http::Request& request,
                                               http::Response& response, const SessionInfo& caller);

boost::asio::awaitable<void> handleAPISettingsGet(Console& console, const http::Request& request,
                                                  http::Response& response,
                                                  const SessionInfo& caller);

// Changes the strict flag and replaces either address list. A refused
// request (also one whose save fails) leaves the settings as they were.
boost::asio::awaitable<void> handleAPISettingsPost(Console& console, const http::Request& request,
                                                   http::Response& response,
                                                   const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_LISTING_H_
