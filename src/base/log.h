// The one logger: lines on standard error behind the local date and time
// ("2006/01/02 15:04:05 "). Debug lines are written only when enabled.
#ifndef QUAYLOCK_BASE_LOG_H_
#define QUAYLOCK_BASE_LOG_H_

#include <string_view>

namespace quaylock::log {

// Set once at start, before any request; read-only afterwards.
void setDebugEnabled(bool enabled);
bool debugEnabled();

// Writes one line (a trailing newline is added).
void line(std::string_view text);

// Writes "[DEBUG] " + text when debug lines are enabled.
void debug(std::string_view text);

}  // namespace quaylock::log

#endif  // QUAYLOCK_BASE_LOG_H_
