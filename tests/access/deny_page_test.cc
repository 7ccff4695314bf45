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

}  // namespace
}  // namespace quaylock::access
