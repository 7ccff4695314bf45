// The deny page's "Ask for access": the route its form posts to, on the
// guarded site's origin (the proxy forwards "/.quaylock/" there), which
// makes a pending request for the client address the forward-auth check
// decides on, never one the form names. The form carries a pass the page
// minted (requests/pass.h); the reply says nothing of the policy.
#ifndef QUAYLOCK_ACCESS_REQUEST_FORM_H_
#define QUAYLOCK_ACCESS_REQUEST_FORM_H_

#include <string_view>

#include "access/plugin_handler.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::access {

inline constexpr std::string_view kRequestPath = "/.quaylock/request";

// The replies: 200 {"ok":true,"message":…}, else {"error":…,"ok":false}.
inline constexpr std::string_view kRequestSent =
    "Your request was sent. Try again once it has been approved.";
inline constexpr std::string_view kRequestAlreadyAsked =
    "You have already asked; your request is waiting for an answer.";
inline constexpr std::string_view kRequestTooMany =
    "Too many requests from your address; try again later.";  // 429
inline constexpr std::string_view kRequestExpired =
    "This page has expired; reload it and ask again.";  // 403
inline constexpr std::string_view kRequestsNotTaken =
    "Access requests are not taken for this service.";                                   // 403
inline constexpr std::string_view kRequestCrossOrigin = "cross-origin request refused";  // 403

// POST {"proxy", "pass", "note"}; 405 in plain text otherwise.
void handleAccessRequest(const AccessDeps& deps, const http::Request& request,
                         http::Response& response);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_REQUEST_FORM_H_
