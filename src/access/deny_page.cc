#include "access/deny_page.h"

#include <array>
#include <charconv>

#include "base/ascii.h"
#include "base/utf8.h"
#include "web/pages.h"

namespace quaylock::access {
namespace {

struct ReasonRow {
  std::array<std::string_view, 2> words;  // lower case; an empty word never matches
  std::string_view title;
  std::string_view message;
};

// Tested in order; the first row with a word found in the reason decides.
constexpr std::array<ReasonRow, 8> kReasonRows{{
    {{"allowed countries", "resolves to"},
     "Location restricted",
     "Your connection isn't allowed from your current region."},
    {{"not whitelisted", "source ip"},
     "IP not authorized",
     "Your IP address isn't on the allowlist for this service."},
    {{"no ips whitelisted", ""},
     "Access not configured",
     "This service has no allowed addresses configured yet."},
    {{"strict mode", ""},
     "Service unavailable",
     "This proxy isn't registered in the access policy."},
    {{"geo check failed", ""},
     "Verification failed",
     "We couldn't verify your location. Please try again in a moment."},
    {{"missing client ip", "early data"},
     "Connection error",
     "We couldn't identify your connection. Refresh the page to try again."},
    {{"trusted proxy", ""},
     "Configuration error",
     "The reverse proxy isn't authorized to perform access checks."},
    {{"unknown proxy", ""}, "Service not found", "No access policy exists for this destination."},
}};

constexpr std::string_view kDefaultTitle = "Access denied";
constexpr std::string_view kDefaultMessage = "You don't have permission to view this resource.";

// Lower case for matching ASCII words. Besides A-Z, the only characters whose
// lower case is ASCII are KELVIN SIGN (k) and LATIN CAPITAL LETTER I WITH DOT
// ABOVE (i); every other UTF-8 sequence stays as it is and, having no ASCII
// bytes, can never take part in a match.
std::string lowerForMatching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else if (text.compare(i, 2, "\xC4\xB0") == 0) {
      out.push_back('i');
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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

void appendHTMLEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view ref;
    switch (text[i]) {
      case '&':
        ref = "&amp;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&#34;";
        break;
      default:
        continue;
    }
    out.append(text, start, i - start);
    out.append(ref);
    start = i + 1;
  }
  out.append(text, start, std::string_view::npos);
}

authDenyView authDenyViewFromReason(std::string_view reason, std::string_view proxy) {
  authDenyView view{
      std::string(kDefaultTitle), std::string(kDefaultMessage), 0, std::string(proxy), {}};
  const std::string lower = lowerForMatching(reason);
  for (size_t row = 0; row < kReasonRows.size(); ++row) {
    const ReasonRow& r = kReasonRows[row];
    bool matched = false;
    for (std::string_view word : r.words) {
      if (!word.empty() && lower.find(word) != std::string::npos) matched = true;
    }
    if (!matched) continue;
    view.title = r.title;
    view.message = r.message;
    if (row == 0) {
      // The country reason ends in the looked-up code.
      const size_t space = reason.rfind(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = utf8::trimSpace(reason.substr(space + 1));
        if (code.size() == 2) view.country = asciiUpper(code);
      }
    }
    break;
  }
  return view;
}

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
