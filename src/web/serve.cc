/*
 * Fills responses with the embedded pages, assets and API document, together with their security
 * and caching headers. A page goes through serveHtml(), which takes its headers from
 * setPageHeaders(); that in turn looks up a policy string assembled once from the hash of the
 * page's inline script. The deny page is not served here: it gets its headers alone, through
 * setPageHeaders(). The two route functions register handlers that turn away methods other than
 * GET and HEAD before they write anything else. The only state is function-local statics, built on
 * first use and constant from then on.
 */
#include "web/serve.h"

#include <string>
#include <string_view>

#include "web/pages.h"

namespace quaylock::web {
namespace {

// Starts from default-src 'none', so a kind of load not named later is blocked. base-uri,
// form-action and frame-ancestors do not fall back to default-src, which is why both branches
// spell them out.
std::string pagePolicy(Page page) {
  std::string_view hash;
  switch (page) {
    case Page::kLogin:
      hash = kLoginScriptHash;
      break;
    case Page::kConsole:
      hash = kConsoleScriptHash;
      break;
    case Page::kAuthDeny:
    case Page::kAuthDenyAsking:
      hash = kAuthDenyScriptHash;
      break;
  }
  std::string csp = "default-src 'none'; script-src '";
  // The hash brings its own "sha256-" prefix, so it needs only quotes around it: the opening one
  // ends the text above, the closing one is the first character of whichever literal follows.
  csp.append(hash);
  if (page == Page::kAuthDeny || page == Page::kAuthDenyAsking) {
    // Shown on the guarded site's own origin (through the proxy), where this
    // service's fonts and API are not reachable: it needs nothing but itself,
    // its font inlined, and, with the form, its own origin's request path
    // (the proxy forwards it here).
    csp.append("'; style-src 'unsafe-inline'; font-src data:; img-src data:; ");
    // Without this, default-src 'none' would stop the page's requests. form-action stays 'none'
    // for both variants, so the form can only be sent by script, not by a native submit.
    if (page == Page::kAuthDenyAsking) csp.append("connect-src 'self'; ");
    csp.append("base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  } else {
    csp.append(
        "'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  }
  return csp;
}

// Built once: the page headers never change while the process runs.
const std::string& cachedPolicy(Page page) {
  // The first call builds all four, whichever page it asks for; C++ runs each static's initializer
  // once even when threads arrive together.
  static const std::string login = pagePolicy(Page::kLogin);
  static const std::string console = pagePolicy(Page::kConsole);
  static const std::string deny = pagePolicy(Page::kAuthDeny);
  static const std::string asking = pagePolicy(Page::kAuthDenyAsking);
  switch (page) {
    case Page::kLogin:
      return login;
    case Page::kConsole:
      return console;
    case Page::kAuthDenyAsking:
      return asking;
    case Page::kAuthDeny:
      break;
  }
  return deny;
}

// The console without sign-in: the first header-actions block (the sign-out
// button) is hidden.
const std::string& consoleWithoutSignOut() {
  static const std::string page = [] {
    constexpr std::string_view kFrom = "<div class=\"header-actions\">";
    constexpr std::string_view kTo = "<div class=\"header-actions\" hidden>";
    std::string text(kConsoleHtml);
    // Only the first match is changed; when the marker is not found, the page is served as it
    // stands.
    const size_t at = text.find(kFrom);
    if (at != std::string::npos) text.replace(at, kFrom.size(), kTo);
    return text;
  }();
  return page;
}

// 405 "method not allowed" (plain text) and true for anything but GET and HEAD.
bool refusedNonRead(const http::Request& request, http::Response& response) {
  // The comparison is case-sensitive, so "get" is refused too.
  if (request.method() == "GET" || request.method() == "HEAD") return false;
  http::setPlainText(response, 405, "method not allowed");
  return true;
}

void serveHtml(http::Response& response, Page page, std::string_view body) {
  response.setStatus(200);
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  setPageHeaders(response, page);
  response.mutableBody().assign(body);
}

}  // namespace

void setPageHeaders(http::Response& response, Page page) {
  response.setHeader("Content-Security-Policy", cachedPolicy(page));
  response.setHeader("X-Frame-Options", "DENY");
  response.setHeader("Referrer-Policy", "no-referrer");
  response.setHeader("X-Content-Type-Options", "nosniff");
  // The deny variants get no Cache-Control here; it is left to the code that builds that response.
  if (page != Page::kAuthDeny && page != Page::kAuthDenyAsking) {
    response.setHeader("Cache-Control", "no-store");
  }
}

void serveLoginPage(http::Response& response) { serveHtml(response, Page::kLogin, kLoginHtml); }

void serveConsolePage(http::Response& response, bool sign_in_required) {
  // The view points into a function-local static, so it stays valid after the call.
  serveHtml(response, Page::kConsole,
            sign_in_required ? kConsoleHtml : std::string_view(consoleWithoutSignOut()));
}

void addAssetRoutes(http::Router& router) {
  for (const Asset& asset : kAssets) {
    router.add(std::string(asset.path),
               http::plain([&asset](const http::Request& request, http::Response& response) {
                 if (refusedNonRead(request, response)) return;
                 response.setStatus(200);
                 response.setHeader("Content-Type", asset.content_type);
                 response.setHeader("Cache-Control", "public, max-age=31536000, immutable");
                 response.setHeader("X-Content-Type-Options", "nosniff");
                 response.mutableBody().assign(asset.body);
               }));
  }
}

void addAPIReferenceRoute(http::Router& router) {
  router.add("/api/openapi.json",
             http::plain([](const http::Request& request, http::Response& response) {
               if (refusedNonRead(request, response)) return;
               response.setStatus(200);
               response.setHeader("Content-Type", "application/json");
               response.setHeader("Cache-Control", "public, max-age=3600");
               response.setHeader("X-Content-Type-Options", "nosniff");
               response.mutableBody().assign(kOpenAPIJson);
             }));
}

}  // namespace quaylock::web
