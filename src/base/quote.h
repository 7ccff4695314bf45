// Quoting of texts for log lines and messages (`admin IP "x": ...`): the
// reader sees exactly which bytes were given, control characters included.
#ifndef QUAYLOCK_BASE_QUOTE_H_
#define QUAYLOCK_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace quaylock {

// The text in double quotes, with a backslash before '"' and '\'; \a \b \f
// \n \r \t \v for those controls; \xHH for other ASCII controls, DEL and
// bytes that are not valid UTF-8; \uHHHH (\UHHHHHHHH above the BMP) for code
// points that are not printable. Printable non-ASCII text is kept as it is.
std::string quote(std::string_view text);

// Whether a code point is shown as itself by quote(): letters, marks,
// numbers, punctuation, symbols and the ASCII space. Controls, other spaces,
// line and paragraph separators, format characters, private use code points
// and noncharacters are not printable. Code points not yet assigned are
// taken as printable.
bool isPrintable(char32_t rune);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_QUOTE_H_
