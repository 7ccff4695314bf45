/*
 * Splits and parses over views, parsePort() adding only a range check to parseDigits().
 */
#include "base/lists.h"

#include "base/utf8.h"

namespace quaylock {

std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view item = utf8::trimSpace(rest.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    // Without a comma the item was the whole rest, and the empty view ends the loop: "a, ,b" gives
    // "a" and "b".
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

std::optional<uint64_t> parseDigits(std::string_view text, size_t max_digits) {
  // Leading zeros count too: with five digits allowed, "00080" is 80 but "000080" is refused.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  const std::optional<uint64_t> value = parseDigits(text, 5);
  // Checked before the narrowing cast, which would turn 65536 into 0.
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

}  // namespace quaylock
