// "/api/audit": the audit trail as the console's Activity card reads it.
#ifndef QUAYLOCK_ADMIN_ACTIVITY_H_
#define QUAYLOCK_ADMIN_ACTIVITY_H_

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "admin/console.h"
#include "admin/sessions.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::admin {

inline constexpr size_t kMaxAuditEntries = 100;

// The value of "limit": absent is the most; else a whole number from 1 to
// kMaxAuditEntries, nullopt when it is not one.
std::optional<size_t> auditLimit(std::optional<std::string_view> text);

// GET "/api/audit?limit=N", administrators only: {"entries":[...]}, the
// newest N lines of the audit file as objects, newest first; with the audit
// file off, {"entries":[],"enabled":false}. Shared by several instances,
// the newest N lines of all of them, or 503 when they cannot be read. A bad
// limit is answered 400.
boost::asio::awaitable<void> handleAPIAudit(Console& console, const http::Request& request,
                                            http::Response& response, const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_ACTIVITY_H_
