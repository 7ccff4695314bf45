/*
 * Fills a fixed HTML template with the caller's texts to make the page for a refused request. The
 * template is cut at its markers on the first render, and later renders share the pieces.
 * Rendering appends the pieces in order with one value between each pair, so the marker list and
 * the sequence of appends must stay in step.
 */
#include "access/deny_page.h"

#include <array>
#include <charconv>

#include "base/html.h"
#include "web/pages.h"

namespace quaylock::access {
namespace {

// The page cut once at its eight markers into the nine constant pieces
// that surround them.
struct PagePieces {
  std::array<std::string_view, 9> text;
  size_t size = 0;  // total length of the constant pieces
};

// The cut runs in the initialiser of a function-local static, which C++ runs once even when
// several threads arrive together.
const PagePieces& pagePieces() {
  static const PagePieces pieces = [] {
    constexpr std::array<std::string_view, 8> kMarkers{
        "{{TITLE}}",        "{{COUNTRY_BADGE}}", "{{HEADING}}",      "{{MESSAGE}}",
        "{{SERVICE_LINE}}", "{{VISITOR_LINE}}",  "{{REQUEST_FORM}}", "{{STATUS}}"};
    PagePieces p;
    std::string_view rest = web::kAuthDenyHtml;
    for (size_t i = 0; i < kMarkers.size(); ++i) {
      const size_t at = rest.find(kMarkers[i]);
      if (at == std::string_view::npos) {
        // A template without this marker: its value is simply not shown.
        p.text[i] = "";
        continue;
      }
      // Each search starts after the previous marker, so the template must hold the markers in the
      // order of `kMarkers`. For example, "a{{TITLE}}b" gives the piece "a" and leaves "b" to
      // search.
      p.text[i] = rest.substr(0, at);
      rest.remove_prefix(at + kMarkers[i].size());
    }
    p.text[8] = rest;
    for (std::string_view t : p.text) p.size += t.size();
    return p;
  }();
  return pieces;
}

}  // namespace

std::string renderAuthDenyHTML(std::string_view title, std::string_view message, int status,
                               std::string_view service, std::string_view country,
                               const Visitor& visitor, const RequestForm* form) {
  constexpr std::string_view kBadgeOpen = "<div class=\"country-badge\" title=\"Detected region\">";
  constexpr std::string_view kBadgeClose = "</div>";
  constexpr std::string_view kServiceOpen = "<p class=\"meta\">Service: <code>";
  constexpr std::string_view kServiceClose = "</code></p>";
  // "2026-12-15T23:41:00Z" in the attribute, "2026-12-15 23:41:00 UTC" shown.
  std::string when = formatRFC3339(Time{visitor.time.seconds, 0});
  std::string shown = when;
  // A UTC time without a fraction has 20 characters, with 'T' at index 10 and 'Z' at index 19.
  // Text of another length is shown unchanged, which keeps these fixed indexes in range.
  if (shown.size() == 20) {
    shown[10] = ' ';
    shown.replace(19, 1, " UTC");
  }

  const PagePieces& page = pagePieces();
  // The title counts twice below because it fills both the title and the heading. A low estimate
  // would cost only a reallocation.
  std::string out;
  // Escaping grows a text at most fivefold ("'" -> "&#39;").
  out.reserve(page.size +
              5 * (2 * title.size() + message.size() + service.size() + country.size()) +
              kBadgeOpen.size() + kBadgeClose.size() + kServiceOpen.size() + kServiceClose.size() +
              5 * visitor.address.size() + 256 +
              (form != nullptr ? 5 * (form->proxy.size() + form->pass.size()) + 512 : 0));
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
  out.append("<p class=\"meta visitor\">");
  if (!visitor.address.empty()) {
    out.append("Your address: <code id=\"visitor-ip\">");
    appendHTMLEscaped(out, visitor.address);
    out.append("</code>");
  }
  // `when` goes in unescaped because it is formatted here from a number, not taken as text from
  // the caller.
  out.append("<time id=\"visitor-time\" datetime=\"").append(when).append("\">");
  out.append(shown).append("</time>");
  if (!visitor.address.empty()) {
    out.append("<button type=\"button\" class=\"copy\" id=\"copy\">Copy</button>");
  }
  out.append("</p>");
  out.append(page.text[6]);
  // Only the note is an input field. The rule's name and the pass sit in data attributes, so a
  // plain form submission would not carry them.
  if (form != nullptr) {
    out.append("<form class=\"ask\" id=\"ask\" data-proxy=\"");
    appendHTMLEscaped(out, form->proxy);
    out.append("\" data-pass=\"");
    appendHTMLEscaped(out, form->pass);
    out.append(
        "\"><label class=\"ask-label\" for=\"ask-note\">A note for the owner "
        "(optional)</label><input id=\"ask-note\" name=\"note\" type=\"text\" "
        "maxlength=\"200\" autocomplete=\"off\" placeholder=\"Who you are, why you need "
        "access\"><button type=\"submit\" class=\"ask-send\" id=\"ask-send\">Ask for "
        "access</button><p class=\"ask-result\" id=\"ask-result\" role=\"status\" "
        "aria-live=\"polite\"></p></form>");
  }
  out.append(page.text[7]);
  // The longest int, -2147483648, takes 11 characters, so the conversion cannot fail for lack of
  // room.
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), status);
  (void)ec;
  out.append(digits, end);
  out.append(page.text[8]);
  return out;
}

}  // namespace quaylock::access
