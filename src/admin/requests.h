// The pending access requests in the console: listed to whoever may manage
// their rule (administrators, the rule's token sessions, its owners'
// accounts and keys), and approved or refused by them. Approval adds the
// address as an entry through the console's own add, with a lifetime of
// an hour to a week; only administrators may approve for good.
#ifndef QUAYLOCK_ADMIN_REQUESTS_H_
#define QUAYLOCK_ADMIN_REQUESTS_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "admin/console.h"
#include "admin/sessions.h"
#include "base/error.h"
#include "http/request.h"
#include "http/response.h"
#include "requests/book.h"

namespace quaylock::admin {

inline constexpr std::chrono::seconds kApprovalShortest{3600};
inline constexpr std::chrono::seconds kApprovalLongest{7 * 24 * 3600};

// The replies.
inline constexpr std::string_view kUnknownRequest = "Unknown request";
inline constexpr std::string_view kNeedAdminPermanent =
    "Only an administrator can approve a request for good";  // 403
inline constexpr std::string_view kBadLifetime =
    "lifetime: from 1h to 7d, or \"permanent\" for administrators";

// With etcd, the pending requests are shared by the instances, and one
// answer takes a request out for all of them: the first to claim it answers
// it, any other is told kUnknownRequest.
class RequestClaims {
 public:
  virtual ~RequestClaims() = default;
  // True when this call took the request out of the shared set; false when
  // it was no longer there (answered elsewhere, or expired).
  virtual boost::asio::awaitable<Result<bool>> claim(requests::PendingRequest request) = 0;
  // Puts back a request claimed for an approval that could not be made.
  virtual void restore(const requests::PendingRequest& request) = 0;
};

// The lifetime an approval gives ("1h" … "7d", or "permanent": 0s), for
// the caller; a refusal's message otherwise (kNeedAdminPermanent for a
// permanent one asked by another caller).
Result<std::chrono::seconds> approvalLifetime(std::string_view text, const SessionInfo& caller);

// GET: {"ok":true,"requests":[{"id","proxy","address","note","time"}…]}
// with what the caller may manage, oldest first; for administrators also
// "dropped", the requests dropped to keep rules within their cap.
boost::asio::awaitable<void> handleAPIRequests(Console& console, const http::Request& request,
                                               http::Response& response, const SessionInfo& caller);
// POST {"id", "lifetime"}: {"ok":true,"expiresAt":…} ("" when permanent).
boost::asio::awaitable<void> handleAPIRequestApprove(Console& console, const http::Request& request,
                                                     http::Response& response,
                                                     const SessionInfo& caller);
// POST {"id"}: {"ok":true}.
boost::asio::awaitable<void> handleAPIRequestRefuse(Console& console, const http::Request& request,
                                                    http::Response& response,
                                                    const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_REQUESTS_H_
