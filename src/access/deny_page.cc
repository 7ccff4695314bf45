#include "access/deny_page.h"

#include <array>
#include <charconv>

#include "base/html.h"
#include "web/pages.h"

namespace quaylock::access {
namespace {

// The page cut once at its six markers into the seven constant pieces that
// surround them.
struct PagePieces {
  std::array<std::string_view, 7> text;
  size_t size = 0;  // total length of the constant pieces
};

const PagePieces& pagePieces() {
  static const PagePieces pieces = [] {
    constexpr std::array<std::string_view, 6> kMarkers{"{{TITLE}}",        "{{COUNTRY_BADGE}}",
                                                       "{{HEADING}}",      "{{MESSAGE}}",
                                                       "{{SERVICE_LINE}}", "{{STATUS}}"};
    PagePieces p;
    std::string_view rest = web::kAuthDenyHtml;
    for (size_t i = 0; i < kMarkers.size(); ++i) {
      const size_t at = rest.find(kMarkers[i]);
      if (at == std::string_view::npos) {
        // A template without this marker: its value is simply not shown.
        p.text[i] = "";
        continue;
      }
      p.text[i] = rest.substr(0, at);
      rest.remove_prefix(at + kMarkers[i].size());
    }
    p.text[6] = rest;
    for (std::string_view t : p.text) p.size += t.size();
    return p;
  }();
  return pieces;
}

}  // namespace

std::string renderAuthDenyHTML(std::string_view title, std::string_view message, int status,
                               std::string_view service, std::string_view country) {
  constexpr std::string_view kBadgeOpen = "<div class=\"country-badge\" title=\"Detected region\">";
  constexpr std::string_view kBadgeClose = "</div>";
  constexpr std::string_view kServiceOpen = "<p class=\"meta\">Service: <code>";
  constexpr std::string_view kServiceClose = "</code></p>";

  const PagePieces& page = pagePieces();
  std::string out;
  // Escaping grows a text at most fivefold ("'" -> "&#39;").
  out.reserve(
      page.size + 5 * (2 * title.size() + message.size() + service.size() + country.size()) +
      kBadgeOpen.size() + kBadgeClose.size() + kServiceOpen.size() + kServiceClose.size() + 12);
  out.append(page.text[0]);
  appendHTMLEscaped(out, title);
  out.append(page.text[1]);
  if (!country.empty()) {
    out.append(kBadgeOpen);
    appendHTMLEscaped(out, country);
    out.append(kBadgeClose);
  }
  out.append(page.text[2]);
  appendHTMLEscaped(out, title);
  out.append(page.text[3]);
  appendHTMLEscaped(out, message);
  out.append(page.text[4]);
  if (!service.empty()) {
    out.append(kServiceOpen);
    appendHTMLEscaped(out, service);
    out.append(kServiceClose);
  }
  out.append(page.text[5]);
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), status);
  (void)ec;
  out.append(digits, end);
  out.append(page.text[6]);
  return out;
}

}  // namespace quaylock::access
