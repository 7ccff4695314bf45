/*
 * Cleans country codes and checks them against a list. normalizeCountryList and countryAllowed
 * both pass text through countryCode, so " de" and "DE" compare as equal.
 */
#include "base/country.h"

#include <algorithm>
#include <utility>

#include "base/fold.h"
#include "base/utf8.h"

namespace quaylock {

std::string countryCode(std::string_view text) {
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8::Rune r = utf8::decode(text, i);
    // The replacement character takes three bytes in UTF-8, so text with a broken byte inside can
    // never pass the two-byte test below.
    runes.push_back(r.valid ? r.value : utf8::kReplacement);
    i += r.size;
  }
  size_t begin = 0, end = runes.size();
  while (begin < end && utf8::isSpace(runes[begin])) ++begin;
  while (end > begin && utf8::isSpace(runes[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) utf8::append(&out, upperRune(runes[i]));
  return out;
}

std::vector<std::string> normalizeCountryList(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string code = countryCode(t);
    if (code.size() != 2) continue;
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

bool countryAllowed(std::string_view code, const std::vector<std::string>* set) {
  if (set == nullptr || set->empty()) return true;
  // Only the code is cleaned here; the set must already be normalised, or a lower-case entry would
  // never match.
  return std::find(set->begin(), set->end(), countryCode(code)) != set->end();
}

}  // namespace quaylock
