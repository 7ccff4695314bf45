/*
 * Reads a duration in one pass, adding up digit groups times their units and giving up at the
 * first part that does not fit.
 */
#include "base/duration.h"

#include <cstdint>

namespace quaylock {

std::optional<std::chrono::seconds> parseDuration(std::string_view text,
                                                  std::chrono::seconds most) {
  if (text.empty()) return std::nullopt;
  const int64_t limit = most.count();
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    int64_t number = 0;
    const size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      number = number * 10 + (text[i] - '0');
      if (number > limit) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    int64_t unit = 1;
    if (i < text.size()) {
      const char u = text[i++];
      unit = u == 'd' ? 86400 : u == 'h' ? 3600 : u == 'm' ? 60 : u == 's' ? 1 : 0;
      if (unit == 0) return std::nullopt;
    } else if (start != 0) {
      return std::nullopt;  // "1h30": a unit for every part once one has it
    }
    // Dividing the room left keeps number * unit from overflowing: for "1h90m" and a limit of
    // 7200, 90 > (7200 - 3600) / 60 = 60, so it is refused.
    if (number > (limit - total) / unit) return std::nullopt;
    total += number * unit;
  }
  return std::chrono::seconds(total);
}

}  // namespace quaylock
