/*
 * Checks served pages and static assets by filling a response object and comparing its headers and
 * body with the page, hash and asset constants. The page tests call the header and serving
 * functions directly, while the asset test goes through a router, so method handling is covered as
 * well. Each case starts from a fresh response, so no header carries over from one to the next.
 */
#include "web/serve.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/offload.h"
#include "http/request.h"
#include "http/router.h"
#include "web/pages.h"

namespace quaylock::web {
namespace {

// The marker keeps a missing header distinct from one that is present but empty.
std::string headerOf(const http::Response& r, std::string_view name) {
  const std::string* v = r.header(name);
  return v ? *v : std::string("<absent>");
}

// The inline script of a page, as the browser hashes it.
std::string_view scriptOf(std::string_view page) {
  // Eight is the length of the opening tag. In "<script>ab</script>" open is 0 and close is 10, so
  // two characters are taken from offset 8. A tag with attributes does not match and gives an
  // empty view.
  const size_t open = page.find("<script>");
  const size_t close = page.find("</script>");
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return page.substr(open + 8, close - open - 8);
}

TEST(PageHeaders, EveryPageIsLockedDown) {
  struct Case {
    Page page;
    std::string_view hash;
    std::string_view html;
    bool no_store;
  };
  const Case cases[] = {
      {Page::kLogin, kLoginScriptHash, kLoginHtml, true},
      {Page::kConsole, kConsoleScriptHash, kConsoleHtml, true},
      {Page::kAuthDeny, kAuthDenyScriptHash, kAuthDenyHtml, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.page));
    ASSERT_FALSE(scriptOf(c.html).empty());
    ASSERT_TRUE(c.hash.starts_with("sha256-")) << c.hash;
    // The prefix takes 7 characters; 32 bytes fill 11 groups of four, padding included, which
    // makes 44.
    EXPECT_EQ(c.hash.size(), 7u + 44u);  // base64 of 32 bytes
    http::Response r;
    setPageHeaders(r, c.page);
    const std::string csp = headerOf(r, "Content-Security-Policy");
    // The quotes are part of the search, so the hash must be a complete source placed first in the
    // directive.
    EXPECT_NE(csp.find("script-src '" + std::string(c.hash) + "'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    EXPECT_EQ(headerOf(r, "X-Frame-Options"), "DENY");
    EXPECT_EQ(headerOf(r, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(headerOf(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(headerOf(r, "Cache-Control"), c.no_store ? "no-store" : "<absent>");
  }
}

TEST(ServePage, ConsoleHidesSignOutOnlyWithoutSignIn) {
  constexpr std::string_view kShown = "<div class=\"header-actions\">";
  constexpr std::string_view kHidden = "<div class=\"header-actions\" hidden>";
  http::Response with_sign_in;
  serveConsolePage(with_sign_in, true);
  EXPECT_EQ(with_sign_in.status(), 200);
  EXPECT_EQ(headerOf(with_sign_in, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(with_sign_in.body(), kConsoleHtml);
  EXPECT_NE(kConsoleHtml.find(kShown), std::string_view::npos);

  http::Response open;
  serveConsolePage(open, false);
  const std::string& body = open.body();
  ASSERT_NE(body.find(kHidden), std::string::npos);
  EXPECT_LT(body.find(kHidden), body.find("id=\"logout\""));
  // Adding " hidden" costs exactly seven bytes, so a larger edit to the page would show here.
  EXPECT_EQ(body.size(), kConsoleHtml.size() + 7);
  // The policy still carries the constant hash, so hiding the actions must leave the script text
  // alone.
  EXPECT_NE(headerOf(open, "Content-Security-Policy").find(kConsoleScriptHash), std::string::npos);

  http::Response login;
  serveLoginPage(login);
  EXPECT_EQ(login.body(), kLoginHtml);
  EXPECT_EQ(headerOf(login, "Cache-Control"), "no-store");
}

TEST(ServePage, PagesPointAtServedAssets) {
  // An empty table would let the loops over assets pass without checking anything.
  ASSERT_FALSE(kAssets.empty());
  for (std::string_view page : {kLoginHtml, kConsoleHtml}) {
    EXPECT_EQ(page.find("{{asset:"), std::string_view::npos);
    const size_t at = page.find("href=\"/assets/dm-sans.");
    ASSERT_NE(at, std::string_view::npos);
    const size_t end = page.find('"', at + 6);
    // Skips the six characters of href=" and stops before the closing quote: with at 100 and end
    // 130, 24 characters from 106.
    const std::string_view path = page.substr(at + 6, end - at - 6);
    bool found = false;
    for (const Asset& a : kAssets) found = found || a.path == path;
    EXPECT_TRUE(found) << path;
  }
  for (const Asset& a : kAssets) {
    EXPECT_EQ(a.body.find("{{asset:"), std::string_view::npos) << a.path;
  }
}

TEST(AssetRoutes, ServedForGetAndHeadWithLongCaching) {
  http::Router router;
  addAssetRoutes(router);
  // One entry per asset, so GET and HEAD share a route.
  ASSERT_EQ(router.size(), kAssets.size());
  for (const Asset& a : kAssets) {
    for (std::string_view method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(std::string(a.path) + " " + std::string(method));
      http::Request request;
      request.setMethod(method);
      request.setTarget(a.path);
      http::Response r;
      runToEnd(router.dispatch(request, r));
      if (method == "POST") {
        EXPECT_EQ(r.status(), 405);
        continue;
      }
      EXPECT_EQ(r.status(), 200);
      EXPECT_EQ(headerOf(r, "Content-Type"), a.content_type);
      EXPECT_EQ(headerOf(r, "Cache-Control"), "public, max-age=31536000, immutable");
      // HEAD also expects the full body here, so it must not be dropped at this level.
      EXPECT_EQ(r.body(), a.body);
    }
  }
}

}  // namespace
}  // namespace quaylock::web
