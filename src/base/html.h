// Escaping text for HTML, in element content and quoted attribute values.
#ifndef QUAYLOCK_BASE_HTML_H_
#define QUAYLOCK_BASE_HTML_H_

#include <string>
#include <string_view>

namespace quaylock {

// Appends `text` with & ' < > " replaced by their character references
// (&amp; &#39; &lt; &gt; &#34;); nothing else changes.
void appendHTMLEscaped(std::string& out, std::string_view text);

inline std::string htmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendHTMLEscaped(out, text);
  return out;
}

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_HTML_H_
