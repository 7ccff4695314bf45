// Lengths of time as people write them: "90s", "5m", "8h", "7d", "1h30m".
#ifndef QUAYLOCK_BASE_DURATION_H_
#define QUAYLOCK_BASE_DURATION_H_

#include <chrono>
#include <optional>
#include <string_view>

namespace quaylock {

// Digits, each group followed by a unit of d, h, m or s; bare digits alone
// are seconds. nullopt for anything else and for more than `most`.
std::optional<std::chrono::seconds> parseDuration(std::string_view text, std::chrono::seconds most);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_DURATION_H_
