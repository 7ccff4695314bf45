// The pages under src/web, built into the binary as constant text (see
// cmake/embed_pages.cmake): one constant per file, named after it.
#ifndef QUAYLOCK_WEB_PAGES_H_
#define QUAYLOCK_WEB_PAGES_H_

#include <string_view>

namespace quaylock::web {

// The access-denied page of the forward-auth check, with six markers to fill:
// {{TITLE}}, {{COUNTRY_BADGE}}, {{HEADING}}, {{MESSAGE}}, {{SERVICE_LINE}},
// {{STATUS}}, each exactly once and in this order.
extern const std::string_view kAuthDenyHtml;

}  // namespace quaylock::web

#endif  // QUAYLOCK_WEB_PAGES_H_
