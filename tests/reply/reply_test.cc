/*
 * Checks how replies are written into a response object, and the texts that go with each decision
 * code. JSON can be prepared for one reply with `prepareJSON`, or once with `prepareBodies` and
 * then picked by `choose`; both ways end in `sendPrepared` and must give the same reply. The code
 * tests list the refusals in a table, then walk the whole range of codes and require that those
 * outside the table let the request through.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "reply/send.h"
#include "reply/texts.h"

namespace quaylock::reply {
namespace {

TEST(Reply, SendIsStatus200JsonWithOneNewline) {
  http::Response r;
  // Status and type are set to other values first, to show that `send` replaces them.
  r.setStatus(500);
  r.setHeader("Content-Type", "text/plain");
  // The JSON goes out as given: the escape in it is neither decoded nor escaped again, and only a
  // newline is added.
  send(r, R"({"error":"a\u003cb","ok":false})");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(r.body(), "{\"error\":\"a\\u003cb\",\"ok\":false}\n");
}

TEST(Reply, PlainTextForm) {
  http::Response r;
  sendMethodNotAllowed(r);
  EXPECT_EQ(r.status(), 405);
  EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body(), "method not allowed\n");
}

TEST(Reply, ErrorBodiesOfTheConsoleAndThePublicEndpoint) {
  http::Response r;
  sendError(r, "bad <\"x\">");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.body(), "{\"error\":\"bad \\u003c\\\"x\\\"\\u003e\",\"ok\":false}\n");
  sendError(r, "refused", 403);
  EXPECT_EQ(r.status(), 403);
  // The same response is used again: the new body replaces the error's instead of following it.
  sendOKToken(r, "t");
  EXPECT_EQ(r.body(), "{\"ok\":true,\"token\":\"t\"}\n");
}

// Replies over 1 KiB go gzip-coded to a client that takes it, and name
// Accept-Encoding in Vary whichever coding they go in; a kept reply is sent
// from where it is kept.
TEST(Reply, PreparedRepliesAreGzipCodedAbove1KiB) {
  // One length on each side of the bound: `kGzipAbove - 1` bytes stay plain, `kGzipAbove` bytes
  // are coded. The newline added on sending is not in these lengths.
  const std::string small(kGzipAbove - 1, 'a'), large(kGzipAbove, 'a');
  struct Case {
    const std::string* json;
    bool accepts, gzip, vary;
  };
  const PreparedBodies small_kept = prepareBodies(small), large_kept = prepareBodies(large);
  // A large reply sent plain still carries Vary, since another client would get it coded;
  // otherwise a cache could hand one client's coding to another. A small reply has a single form
  // and needs none.
  for (const Case& c : {Case{&small, true, false, false}, Case{&small, false, false, false},
                        Case{&large, true, true, true}, Case{&large, false, false, true}}) {
    const PreparedBodies& kept = c.json == &small ? small_kept : large_kept;
    // Runs the same checks on a reply prepared for this request and on one picked from the kept
    // bodies.
    for (PreparedJSON p : {prepareJSON(200, *c.json, c.accepts), choose(kept, c.accepts)}) {
      http::Response r;
      r.setStatus(500);
      sendPrepared(r, std::move(p));
      EXPECT_EQ(r.status(), 200);
      EXPECT_EQ(*r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("Content-Encoding") != nullptr, c.gzip) << c.json->size();
      if (c.vary) {
        EXPECT_EQ(*r.header("Vary"), "Accept-Encoding");
      } else {
        EXPECT_EQ(r.header("Vary"), nullptr);
      }
      // A gzip stream begins with the bytes 1f 8b; the plain body begins with the letters it was
      // filled with.
      EXPECT_EQ(r.body().substr(0, 2), c.gzip ? "\x1f\x8b" : "aa");
      EXPECT_EQ(r.body().size() == c.json->size() + 1, !c.gzip);
    }
  }
  http::Response r;
  sendPrepared(r, choose(large_kept, false));
  // Compares addresses, not contents: the response must refer to the kept body itself, so that
  // sending it makes no copy.
  EXPECT_EQ(&r.body(), large_kept.identity.get());
}

// Every refusal's texts, as peers, logs and visitors see them.
TEST(Texts, EveryCode) {
  struct Case {
    Code code;
    const char* detail;
    const char* reason;
    int status;
    const char* title;
    const char* country;
  };
  // The refused country appears twice: "fr" gives the badge "FR" while the reason keeps the lower
  // case, and "XYZ" stays in the reason but gives no badge.
  const Case cases[] = {
      {Code::kStrictUnlisted, "", "proxy not in allowlist (strict mode)", 403,
       "Service unavailable", ""},
      {Code::kNoAddressesListed, "", "no IPs whitelisted for this proxy", 403,
       "Access not configured", ""},
      {Code::kNotListed, "", "source IP not whitelisted", 403, "IP not authorized", ""},
      {Code::kNoCountries, "", "geo restrict enabled but no countries configured", 403,
       "Access denied", ""},
      {Code::kCountryRefused, "fr",
       "this whitelist only accepts IPs located in allowed countries; your IP resolves to fr", 403,
       "Location restricted", "FR"},
      {Code::kCountryRefused, "XYZ",
       "this whitelist only accepts IPs located in allowed countries; your IP resolves to XYZ", 403,
       "Location restricted", ""},
      {Code::kGeoFailed, "timeout", "geo check failed: timeout", 403, "Verification failed", ""},
      {Code::kNoClientAddress, "", "cannot resolve client address", 403, "Access denied", ""},
      {Code::kInvalidBody, "", "Invalid JSON", 400, "Access denied", ""},
      {Code::kUntrustedPeer, "", "request not from a trusted proxy", 403, "Configuration error",
       ""},
      {Code::kProxyMissing, "", "proxy query parameter required", 400, "Access denied", ""},
      {Code::kUnknownProxy, "", "unknown proxy", 404, "Service not found", ""},
      {Code::kClientMissing, "", "missing client IP in X-Real-IP or X-Forwarded-For", 400,
       "Connection error", ""},
      {Code::kEarlyData, "",
       "TLS early data (0-RTT): client IP not yet available; retry without 0-RTT", 425,
       "Connection error", ""},
      {Code::kStalePolicy, "", "policy may be stale", 503, "Service unavailable", ""},
  };
  std::set<Code> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(codeName(c.code)));
    seen.insert(c.code);
    EXPECT_FALSE(allows(c.code));
    EXPECT_EQ(reasonText(c.code, c.detail), c.reason);
    EXPECT_EQ(textsOf(c.code).auth_status, c.status);
    const DenyView view = denyView(c.code, c.detail);
    EXPECT_EQ(view.title, c.title);
    EXPECT_FALSE(view.message.empty());
    EXPECT_EQ(view.country, c.country);
  }
  // The rest let through, and every code has its own name.
  std::set<std::string_view> names;
  // Relies on the codes being numbered from 0 to `kCodeCount - 1` without gaps. A new refusal that
  // has no row above fails here, because it does not let through.
  for (int i = 0; i < kCodeCount; ++i) {
    const Code code = static_cast<Code>(i);
    names.insert(codeName(code));
    if (seen.contains(code)) continue;
    EXPECT_TRUE(allows(code)) << codeName(code);
    EXPECT_EQ(reasonText(code, ""), "") << codeName(code);
    EXPECT_EQ(textsOf(code).auth_status, 200) << codeName(code);
  }
  // Two codes with one name would fall together in the set and leave it short.
  EXPECT_EQ(names.size(), size_t{kCodeCount});
}

// The badge of a refused country shows the reason's last word when it is a
// code of two bytes.
TEST(Texts, CountryBadge) {
  // A space at the end leaves no last word and so no badge, while a tab there is dropped and "DE"
  // remains. With an empty detail the word before it, "to", must not become a badge though it has
  // two letters.
  const struct {
    const char* detail;
    const char* country;
  } cases[] = {{"DE", "DE"}, {"de", "DE"}, {"XYZ", ""}, {"DE ", ""}, {"DE\t", "DE"}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(denyView(Code::kCountryRefused, c.detail).country, c.country) << c.detail;
  }
  // Under a code that is not about countries, the same detail gives no badge.
  EXPECT_EQ(denyView(Code::kNotListed, "DE").country, "");
}

}  // namespace
}  // namespace quaylock::reply
