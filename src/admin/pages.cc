/*
 * Writes fixed HTML pages as complete 200 replies, with one helper setting the headers, status and
 * body for both.
 */
#include "admin/pages.h"

#include <string_view>

namespace quaylock::admin {
namespace {

// Stand-ins until the real pages are built into the binary.
constexpr std::string_view kLoginPlaceholder =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in</title>"
    "</head><body><p>Sign in through POST /api/login.</p></body></html>\n";
constexpr std::string_view kConsolePlaceholder =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>quaylock</title>"
    "</head><body><p>The console API is under /api/.</p></body></html>\n";

// With no-store the browser keeps no copy, so a console page is not shown again from its cache
// after a sign-out. The text is copied into the body.
void writePage(http::Response& response, std::string_view page) {
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  response.setStatus(200);
  response.setBody(std::string(page));
}

}  // namespace

void writeLoginPage(http::Response& response) { writePage(response, kLoginPlaceholder); }

void writeConsolePage(http::Response& response) { writePage(response, kConsolePlaceholder); }

}  // namespace quaylock::admin
