// The pages and assets under src/web, built into the binary as constant text
// (see cmake/embed_pages.cmake): one constant per file, named after it; and
// the API reference, docs/openapi.json (cmake/embed_file.cmake).
#ifndef QUAYLOCK_WEB_PAGES_H_
#define QUAYLOCK_WEB_PAGES_H_

#include <span>
#include <string_view>

namespace quaylock::web {

// The access-denied page of the forward-auth check, with six markers to fill:
// {{TITLE}}, {{COUNTRY_BADGE}}, {{HEADING}}, {{MESSAGE}}, {{SERVICE_LINE}},
// {{STATUS}}, each exactly once and in this order.
extern const std::string_view kAuthDenyHtml;

// The sign-in page, served as it is.
extern const std::string_view kLoginHtml;

// The console page (rule list, manage dialog, access-policy card).
extern const std::string_view kConsoleHtml;

// The CSP source ("sha256-<base64>") of each page's one inline script.
extern const std::string_view kAuthDenyScriptHash;
extern const std::string_view kLoginScriptHash;
extern const std::string_view kConsoleScriptHash;

// A file served under /assets/; its name carries a hash of its content.
struct Asset {
  std::string_view path;  // "/assets/dm-sans.<hash>.css"
  std::string_view content_type;
  std::string_view body;
};
extern const std::span<const Asset> kAssets;

// The OpenAPI document of the console API and the public endpoints.
extern const std::string_view kOpenAPIJson;

}  // namespace quaylock::web

#endif  // QUAYLOCK_WEB_PAGES_H_
