// Reading the small texts settings are written in: comma-separated lists,
// whole numbers and port numbers.
#ifndef QUAYLOCK_BASE_LISTS_H_
#define QUAYLOCK_BASE_LISTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quaylock {

// The comma-separated items of `text`, each trimmed of white space; empty
// items are left out. The views point into `text`.
std::vector<std::string_view> splitList(std::string_view text);

// A whole number written in decimal digits only, at most `max_digits` of
// them (up to 19, so that it fits); nullopt for anything else, a sign or
// a space included.
std::optional<uint64_t> parseDigits(std::string_view text, size_t max_digits);

// A port from 1 to 65535 written in decimal digits only; nullopt else.
std::optional<uint16_t> parsePort(std::string_view text);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_LISTS_H_
