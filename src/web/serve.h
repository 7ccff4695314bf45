// Serving the pages: their bodies, and the browser security headers that keep
// them from being framed, sniffed or made to run anything but their own
// script.
#ifndef QUAYLOCK_WEB_SERVE_H_
#define QUAYLOCK_WEB_SERVE_H_

#include "http/response.h"
#include "http/router.h"

namespace quaylock::web {

// kAuthDenyAsking: the deny page with its "Ask for access" form, which may
// post to its own origin.
enum class Page { kLogin, kConsole, kAuthDeny, kAuthDenyAsking };

// Sets Content-Security-Policy (only the page's own inline script, by hash;
// its inline style; fonts and calls to its own origin; no framing),
// X-Frame-Options DENY, Referrer-Policy no-referrer and
// X-Content-Type-Options nosniff; for the sign-in and console pages also
// Cache-Control no-store.
void setPageHeaders(http::Response& response, Page page);

// 200, Content-Type "text/html; charset=utf-8", the page headers and the
// sign-in page as body.
void serveLoginPage(http::Response& response);

// 200, Content-Type "text/html; charset=utf-8", the page headers and the
// console page as body; without sign-in the sign-out button is hidden.
void serveConsolePage(http::Response& response, bool sign_in_required);

// Registers each asset's path (fonts and their style sheet): ungated, for
// GET and HEAD, cached by browsers for a year since the names change with the
// content.
void addAssetRoutes(http::Router& router);

// Registers "/api/openapi.json", the API reference: ungated (it names
// routes and fields, never a secret), for GET and HEAD, application/json,
// cached by browsers for an hour (its path does not change with an upgrade).
void addAPIReferenceRoute(http::Router& router);

}  // namespace quaylock::web

#endif  // QUAYLOCK_WEB_SERVE_H_
