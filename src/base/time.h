// A point in time in UTC with nanosecond precision, wide enough for the zero
// time (0001-01-01T00:00:00Z) that marks an unknown time in stored files.
#ifndef QUAYLOCK_BASE_TIME_H_
#define QUAYLOCK_BASE_TIME_H_

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quaylock {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the zero time is year 1.
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;  // 0..999'999'999

  static constexpr int64_t kZeroSeconds = -62135596800;

  static Time now();
  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  auto operator<=>(const Time&) const = default;
};

// RFC 3339 in UTC with "Z"; fractional seconds with as many digits as needed
// (trailing zeros dropped, none when zero): 2024-05-01T08:00:00.5Z.
std::string formatRFC3339(Time t);
// The same without the fraction, as replies show times: 2024-05-01T08:00:00Z.
std::string formatRFC3339Seconds(Time t);

// Parses an RFC 3339 date-time ("Z" or a numeric offset, optional fraction)
// and converts it to UTC. The error message names the text and the cause.
Result<Time> parseRFC3339(std::string_view text);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_TIME_H_
