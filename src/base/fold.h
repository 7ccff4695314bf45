// Letter case beyond ASCII: the one place where UTF-8 text is compared
// case-blind or upper-cased. Protocol text (header names, schemes, codes)
// is ASCII by definition and uses base/ascii.h.
//
// Folding follows Unicode's simple case folding (one code point to one),
// over the letters the service has to compare. The callers differ in how
// far it reaches, and each names its rules explicitly.
#ifndef QUAYLOCK_BASE_FOLD_H_
#define QUAYLOCK_BASE_FOLD_H_

#include <string>
#include <string_view>

namespace quaylock {

// Every rule folds A-Z onto a-z; a code point a rule does not name folds to
// itself.
enum class Fold {
  // Unicode simple case folding of the capitals of ASCII, Latin-1 (U+00C0..
  // U+00DE but the multiplication sign), Latin Extended-A, Greek (U+0391..
  // U+03A9) and Cyrillic (U+0400..U+042F), and of the two letters that fold
  // onto ASCII ones: LATIN SMALL LETTER LONG S to s, KELVIN SIGN to k.
  kSimple,
  // kSimple, and LATIN CAPITAL LETTER I WITH DOT ABOVE and LATIN SMALL
  // LETTER DOTLESS I to i as well (their simple lower and upper case are
  // ASCII): every letter with an ASCII case partner matches it. JSON field
  // names are matched so.
  kAsciiPartners,
  // kSimple without LONG S and KELVIN SIGN: only the capitals of the scripts
  // place names come in. Location labels are compared so.
  kPlaceNames,
};

char32_t foldRune(char32_t rune, Fold rules);

// Whether the texts are equal once each code point is folded. A byte that is
// not valid UTF-8 counts as U+FFFD, so it never matches a letter.
bool equalFold(std::string_view a, std::string_view b, Fold rules);

// The text with every code point folded, and each byte that is not valid
// UTF-8 as U+FFFD: texts folded alike are searched byte for byte.
std::string foldText(std::string_view text, Fold rules);

// The simple upper case of a code point (one code point; ß stays ß), from
// the C library's tables for UTF-8. Only ASCII letters change when the
// system has no UTF-8 locale.
char32_t upperRune(char32_t rune);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_FOLD_H_
