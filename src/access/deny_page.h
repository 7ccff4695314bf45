// The access-denied page that the forward-auth check shows to browsers,
// filled with the plain-words view of a refusal (reply/texts.h).
#ifndef QUAYLOCK_ACCESS_DENY_PAGE_H_
#define QUAYLOCK_ACCESS_DENY_PAGE_H_

#include <string>
#include <string_view>

#include "base/time.h"

namespace quaylock::access {

// What the visitor may pass on to the administrator: their address as the
// service saw it (empty: not shown) and when the refusal happened.
struct Visitor {
  std::string_view address;
  Time time;
};

// The "Ask for access" form, on a rule that takes requests: the rule's name
// and the pass the post must carry back.
struct RequestForm {
  std::string_view proxy;
  std::string_view pass;
};

// The whole page, ready to be the reply body. Every text is HTML-escaped.
// Without `form`, the page is as it was before requests existed.
std::string renderAuthDenyHTML(std::string_view title, std::string_view message, int status,
                               std::string_view service, std::string_view country,
                               const Visitor& visitor, const RequestForm* form = nullptr);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_DENY_PAGE_H_
