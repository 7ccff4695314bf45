// The access-denied page that the forward-auth check shows to browsers: a
// reject reason becomes a plain-words title and sentence, and the page is
// filled from them.
#ifndef QUAYLOCK_ACCESS_DENY_PAGE_H_
#define QUAYLOCK_ACCESS_DENY_PAGE_H_

#include <string>
#include <string_view>

namespace quaylock::access {

struct authDenyView {
  std::string title;    // heading and document title
  std::string message;  // one explanatory sentence
  int status = 0;       // set by the caller
  std::string service;  // proxy name asked for; may be empty
  std::string country;  // two-letter code for the badge; usually empty
};

// Recognises the reason by fixed words it contains (the wording of the
// decision's reasons and of the forward-auth check's errors), case-blind.
// Unknown reasons give the generic "Access denied" view.
authDenyView authDenyViewFromReason(std::string_view reason, std::string_view proxy);

// The whole page, ready to be the reply body. Every text is HTML-escaped.
std::string renderAuthDenyHTML(std::string_view title, std::string_view message, int status,
                               std::string_view service, std::string_view country);

// Replaces & ' < > " by their character references; nothing else changes.
void appendHTMLEscaped(std::string& out, std::string_view text);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_DENY_PAGE_H_
