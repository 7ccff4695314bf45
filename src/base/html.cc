/*
 * Escapes text by copying the runs between special characters whole and putting a reference in
 * place of each such character.
 */
#include "base/html.h"

namespace quaylock {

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
        // Continues the loop, not the switch, so the run from start grows.
        continue;
    }
    out.append(text, start, i - start);
    out.append(ref);
    start = i + 1;
  }
  out.append(text, start, std::string_view::npos);
}

}  // namespace quaylock
