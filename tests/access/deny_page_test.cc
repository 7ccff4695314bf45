/*
 * Checks the HTML page shown to a refused visitor, first as a template and then as rendered text.
 * The template must offer its markers in a fixed order, and renderAuthDenyHTML() must replace them
 * with escaped values or with nothing where an optional part is absent. The tests compare exact
 * fragments of markup, so a change to the template or to the renderer's wording has to be matched
 * here.
 */
#include "access/deny_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/pages.h"

namespace quaylock::access {
namespace {

TEST(AuthDenyPageTest, TemplateHasEveryMarkerOnceInOrder) {
  const std::string_view page = web::kAuthDenyHtml;
  size_t at = 0;
  // Each search starts where the previous marker ended, so a marker that has moved ahead of its
  // predecessor is reported as not found. The second search catches a repeat further down the
  // page.
  for (std::string_view marker :
       {"{{TITLE}}", "{{COUNTRY_BADGE}}", "{{HEADING}}", "{{MESSAGE}}", "{{SERVICE_LINE}}",
        "{{VISITOR_LINE}}", "{{REQUEST_FORM}}", "{{STATUS}}"}) {
    const size_t found = page.find(marker, at);
    ASSERT_NE(found, std::string_view::npos) << marker;
    EXPECT_EQ(page.find(marker, found + 1), std::string_view::npos) << marker;
    at = found + marker.size();
  }
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

// The values carry characters special to HTML, so each fragment shows that its own value was
// escaped. The title is checked in two places because it fills both the title element and the
// heading. The 500 in the visitor's time leaves no trace in the output.
TEST(AuthDenyPageTest, FillsAndEscapes) {
  const std::string html =
      renderAuthDenyHTML("T<i>'t'", "M & \"m\"", 403, "a<b", "D>", {"x<y>", Time{1797378060, 500}});
  EXPECT_EQ(html.find("{{"), std::string::npos);
  EXPECT_NE(html.find("<title>T&lt;i&gt;&#39;t&#39;</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>T&lt;i&gt;&#39;t&#39;</h1>"), std::string::npos);
  EXPECT_NE(html.find("M &amp; &#34;m&#34;"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"meta\">Service: <code>a&lt;b</code></p>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"country-badge\" title=\"Detected region\">D&gt;</div>"),
            std::string::npos);
  EXPECT_NE(html.find("HTTP 403<"), std::string::npos);
  EXPECT_EQ(html.find("a<b"), std::string::npos);
  // The visitor's address and the time in UTC, to send the administrator.
  EXPECT_NE(html.find("<p class=\"meta visitor\">Your address: <code id=\"visitor-ip\">x&lt;y&gt;"
                      "</code><time id=\"visitor-time\" datetime=\"2026-12-15T23:41:00Z\">"
                      "2026-12-15 23:41:00 UTC</time><button type=\"button\" class=\"copy\" "
                      "id=\"copy\">Copy</button></p>"),
            std::string::npos)
      << html;

  // Empty service, country and address drop their fragments, and the copy button goes with the
  // address. The time is still printed, even for zero seconds, as 1970-01-01.
  const std::string plain =
      renderAuthDenyHTML("Service not found", "x", 404, "", "", {"", Time{0, 0}});
  EXPECT_EQ(plain.find("country-badge\" title"), std::string::npos);
  EXPECT_EQ(plain.find("Service: "), std::string::npos);
  EXPECT_NE(plain.find("HTTP 404<"), std::string::npos);
  EXPECT_EQ(plain.find("Your address"), std::string::npos);
  EXPECT_EQ(plain.find("id=\"copy\""), std::string::npos);
  // Without the optional fragments the page is the template with the four
  // texts and the time in place.
  constexpr std::string_view kTimeOnly =
      "<p class=\"meta visitor\"><time id=\"visitor-time\" datetime=\"1970-01-01T00:00:00Z\">"
      "1970-01-01 00:00:00 UTC</time></p>";
  // Equal length shows that nothing else was inserted or left behind. From the template's size the
  // eight markers are taken off; then come the title twice, 2 × 17 characters, 1 for the message
  // "x", 3 for "404" and the visitor line with just the time.
  EXPECT_EQ(plain.size(), web::kAuthDenyHtml.size() -
                              std::string_view("{{TITLE}}{{COUNTRY_BADGE}}"
                                               "{{HEADING}}{{MESSAGE}}"
                                               "{{SERVICE_LINE}}{{VISITOR_LINE}}"
                                               "{{REQUEST_FORM}}{{STATUS}}")
                                  .size() +
                              2 * std::string_view("Service not found").size() + 1 + 3 +
                              kTimeOnly.size());
  EXPECT_NE(plain.find(kTimeOnly), std::string::npos);
  EXPECT_EQ(plain.find("<form"), std::string::npos);
}

// The form appears when a RequestForm is passed as the last argument; the test above omits it and
// expects no form. The name contains a quote, which unescaped would end the data-proxy attribute
// early.
TEST(AuthDenyPageTest, RequestFormCarriesTheRuleAndPassEscaped) {
  const RequestForm form{"a\"<b", "123.abc"};
  const std::string html =
      renderAuthDenyHTML("T", "M", 403, "a\"<b", "", {"192.0.2.1", Time{0, 0}}, &form);
  const size_t at = html.find(
      "<form class=\"ask\" id=\"ask\" data-proxy=\"a&#34;&lt;b\" "
      "data-pass=\"123.abc\">");
  // The position found here anchors the order checks and the searches below, so the test cannot go
  // on without it.
  ASSERT_NE(at, std::string::npos) << html;
  // After "Try again", before the hint, in one piece.
  EXPECT_LT(html.find("id=\"retry\""), at);
  EXPECT_LT(at, html.find("class=\"hint\""));
  EXPECT_NE(html.find("maxlength=\"200\"", at), std::string::npos);
  EXPECT_NE(html.find("</form>", at), std::string::npos);
}

}  // namespace
}  // namespace quaylock::access
