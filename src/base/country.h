// Country codes, cleaned by one rule wherever they come from: the codes a
// rule allows (typed by an operator, kept in the policy file) and the code a
// lookup answers are compared only after both went through it.
#ifndef QUAYLOCK_BASE_COUNTRY_H_
#define QUAYLOCK_BASE_COUNTRY_H_

#include <string>
#include <string_view>
#include <vector>

namespace quaylock {

// The text trimmed of white space and upper-cased code point by code point
// (the simple upper case, so dotless i gives I), each byte that is not valid
// UTF-8 as U+FFFD. It is a code when it is two bytes long.
std::string countryCode(std::string_view text);

// The texts that give a code, each code once, in first-seen order: the list
// a rule is enforced with.
std::vector<std::string> normalizeCountryList(const std::vector<std::string>& texts);

// Whether the code, cleaned as countryCode() does, is in the set: the codes
// of a normalised list. An absent or empty set allows every code.
bool countryAllowed(std::string_view code, const std::vector<std::string>* set);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_COUNTRY_H_
