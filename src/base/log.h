// The one logger: lines on standard error behind the time in UTC, RFC 3339
// with milliseconds ("2026-12-15T21:41:53.123Z "), or, in the JSON format,
// one object per line: {"time":…,"level":"info"|"debug","msg":…}. Debug
// lines are written only when enabled.
#ifndef QUAYLOCK_BASE_LOG_H_
#define QUAYLOCK_BASE_LOG_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace quaylock::log {

// Set once at start, before any request; read-only afterwards.
void setDebugEnabled(bool enabled);
bool debugEnabled();

// Appends `text` as a JSON string, quotes included.
using JsonQuoter = void (*)(std::string* out, std::string_view text);
// Switches to the JSON format; the quoter is the service's JSON writer's.
// Set once at start, before any line is written from another thread.
void setJsonFormat(JsonQuoter quoter);

// Writes one line (a trailing newline is added).
void line(std::string_view text);

// Writes "[DEBUG] " + text when debug lines are enabled.
void debug(std::string_view text);

// A moment of the log's clock (CLOCK_REALTIME), as lines are stamped.
struct Stamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  static Stamp now();
};

namespace detail {
// line(), stamped with `at` instead of the time of writing.
void lineAt(const Stamp& at, std::string_view text);
}  // namespace detail

// Lines of one kind, at most `per_second` a second: what goes over is not
// written but counted, and the first line written in a later second is
// preceded by "<n> <what> lines not logged". For lines a client can cause
// in any number: make() builds the line only when it is written, so a flood
// costs no formatting.
class CappedLines {
 public:
  CappedLines(std::string what, int per_second) : what_(std::move(what)), cap_(per_second) {}
  template <class F>
  void line(F&& make) {
    Stamp at;
    if (admit(&at)) detail::lineAt(at, make());
  }

 private:
  // Whether a line may be written now; writes the count held back first.
  // The line is stamped with the time taken here, under the lock, so that
  // its second is the one it was counted in.
  bool admit(Stamp* at);

  const std::string what_;
  const int cap_;
  base::Mutex mu_;
  int64_t second_ GUARDED_BY(mu_) = -1;
  int written_ GUARDED_BY(mu_) = 0;  // in second_
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

// Lines that report the same cause again and again (a failing lookup):
// each cause at most once per `interval`, causes told apart by `key`. At
// most a few hundred causes are remembered; beyond that the oldest are
// forgotten.
class OncePer {
 public:
  explicit OncePer(std::chrono::seconds interval) : interval_(interval) {}
  void line(std::string_view key, std::string_view text);

 private:
  const std::chrono::seconds interval_;
  base::Mutex mu_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> last_ GUARDED_BY(mu_);
};

}  // namespace quaylock::log

#endif  // QUAYLOCK_BASE_LOG_H_
