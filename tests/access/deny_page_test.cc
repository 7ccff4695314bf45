#include "access/deny_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/pages.h"

namespace quaylock::access {
namespace {

TEST(AuthDenyViewTest, RecognisesReasons) {
  struct Case {
    std::string reason;
    std::string title;
    std::string country;
  };
  const std::string kCountry =
      "this whitelist only accepts IPs located in allowed countries; your IP resolves to ";
  const std::vector<Case> cases = {
      {kCountry + "DE", "Location restricted", "DE"},
      {kCountry + "de", "Location restricted", "DE"},
      {kCountry + "XYZ", "Location restricted", ""},
      {kCountry + "DE ", "Location restricted", ""},  // nothing after the last space
      {kCountry + "DE\t", "Location restricted", "DE"},
      {"resolves to", "Location restricted", "TO"},  // any two-byte last word is taken
      {"SOURCE IP NOT WHITELISTED", "IP not authorized", ""},
      {"source IP not whitelisted", "IP not authorized", ""},
      {"no IPs whitelisted for this proxy", "Access not configured", ""},
      {"proxy not in allowlist (strict mode)", "Service unavailable", ""},
      {"geo check failed: IP 10.0.0.1 is not a public routable address", "Verification failed", ""},
      {"missing client IP in X-Real-IP or X-Forwarded-For", "Connection error", ""},
      {"TLS early data (0-RTT): client IP not yet available; retry without 0-RTT",
       "Connection error", ""},
      {"request not from a trusted proxy", "Configuration error", ""},
      {"unknown proxy", "Service not found", ""},
      {"UN\xE2\x84\xAAnown proxy", "Service not found", ""},  // KELVIN SIGN lower-cases to k
      {"cannot resolve client address", "Access denied", ""},
      {"geo restrict enabled but no countries configured", "Access denied", ""},
      {"proxy query parameter required", "Access denied", ""},
      {"", "Access denied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const authDenyView v = authDenyViewFromReason(c.reason, "svc");
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.country, c.country);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.service, "svc");
  }
  EXPECT_EQ(authDenyViewFromReason("source IP not whitelisted", "").message,
            "Your IP address isn't on the allowlist for this service.");
  EXPECT_EQ(authDenyViewFromReason("anything", " a b ").message,
            "You don't have permission to view this resource.");
  EXPECT_EQ(authDenyViewFromReason("anything", " a b ").service, " a b ");
}

TEST(AuthDenyPageTest, TemplateHasEveryMarkerOnceInOrder) {
  const std::string_view page = web::kAuthDenyHtml;
  size_t at = 0;
  for (std::string_view marker : {"{{TITLE}}", "{{COUNTRY_BADGE}}", "{{HEADING}}", "{{MESSAGE}}",
                                  "{{SERVICE_LINE}}", "{{STATUS}}"}) {
    const size_t found = page.find(marker, at);
    ASSERT_NE(found, std::string_view::npos) << marker;
    EXPECT_EQ(page.find(marker, found + 1), std::string_view::npos) << marker;
    at = found + marker.size();
  }
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST(AuthDenyPageTest, FillsAndEscapes) {
  const std::string html = renderAuthDenyHTML("T<i>'t'", "M & \"m\"", 403, "a<b", "D>");
  EXPECT_EQ(html.find("{{"), std::string::npos);
  EXPECT_NE(html.find("<title>T&lt;i&gt;&#39;t&#39;</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>T&lt;i&gt;&#39;t&#39;</h1>"), std::string::npos);
  EXPECT_NE(html.find("M &amp; &#34;m&#34;"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"meta\">Service: <code>a&lt;b</code></p>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"country-badge\" title=\"Detected region\">D&gt;</div>"),
            std::string::npos);
  EXPECT_NE(html.find("HTTP 403<"), std::string::npos);
  EXPECT_EQ(html.find("a<b"), std::string::npos);

  const std::string plain = renderAuthDenyHTML("Service not found", "x", 404, "", "");
  EXPECT_EQ(plain.find("country-badge\" title"), std::string::npos);
  EXPECT_EQ(plain.find("Service: "), std::string::npos);
  EXPECT_NE(plain.find("HTTP 404<"), std::string::npos);
  // Without the optional fragments the page is the template with the four
  // texts in place.
  EXPECT_EQ(plain.size(), web::kAuthDenyHtml.size() -
                              std::string_view("{{TITLE}}{{COUNTRY_BADGE}}"
                                               "{{HEADING}}{{MESSAGE}}"
                                               "{{SERVICE_LINE}}{{STATUS}}")
                                  .size() +
                              2 * std::string_view("Service not found").size() + 1 + 3);
}

TEST(AuthDenyPageTest, EscapesOnlyTheFiveCharacters) {
  std::string out;
  appendHTMLEscaped(out, "a&b'c<d>e\"f/g=h`\xC3\xA9");
  EXPECT_EQ(out, "a&amp;b&#39;c&lt;d&gt;e&#34;f/g=h`\xC3\xA9");
}

}  // namespace
}  // namespace quaylock::access
