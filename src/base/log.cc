/*
 * Builds each log line as one string and writes it to standard error. Lines of both levels end in
 * write(), which picks the JSON or the text form by whether a quoter is set. Two limiters sit in
 * front of it: CappedLines counts lines per second of the real-time clock, and OncePer remembers
 * when each key was last let through. Both release their mutex before writing, so a slow standard
 * error does not hold up callers waiting for that lock.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

namespace quaylock::log {
namespace {

std::atomic<bool> debug_enabled{false};
JsonQuoter json_quoter = nullptr;  // set once at start

constexpr std::string_view kDebugPrefix = "[DEBUG] ";
constexpr size_t kCausesRemembered = 256;

// "2026-12-15T21:41:53.123Z"
std::string utcText(const Stamp& at) {
  const time_t seconds = static_cast<time_t>(at.seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Milliseconds are cut, not rounded: 123999999 ns gives ".123".
  n += static_cast<size_t>(
      std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(at.nanos / 1000000)));
  return std::string(text, n);
}

void writeAll(const std::string& out) {
  // One write per line keeps lines from different threads whole.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void write(std::string_view level, std::string_view text, const Stamp& at = Stamp::now()) {
  std::string out;
  if (json_quoter != nullptr) {
    out.reserve(text.size() + 64);
    out.append(R"({"time":")").append(utcText(at)).append(R"(","level":")");
    out.append(level).append(R"(","msg":)");
    json_quoter(&out, text);
    out.append("}\n");
  } else {
    out = utcText(at);
    out.reserve(out.size() + text.size() + kDebugPrefix.size() + 2);
    out.push_back(' ');
    if (level == "debug") out.append(kDebugPrefix);
    out.append(text);
    out.push_back('\n');
  }
  writeAll(out);
}

}  // namespace

Stamp Stamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

void detail::lineAt(const Stamp& at, std::string_view text) { write("info", text, at); }

void setDebugEnabled(bool enabled) { debug_enabled.store(enabled, std::memory_order_relaxed); }
bool debugEnabled() { return debug_enabled.load(std::memory_order_relaxed); }

void setJsonFormat(JsonQuoter quoter) { json_quoter = quoter; }

void line(std::string_view text) { write("info", text); }

void debug(std::string_view text) {
  if (!debugEnabled()) return;
  write("debug", text);
}

bool CappedLines::admit(Stamp* at) {
  uint64_t dropped = 0;
  {
    base::MutexLock lock(mu_);
    *at = Stamp::now();
    const int64_t now = at->seconds;
    // Any other second opens a new count, an earlier one after a clock change included. Taking
    // dropped_ and zeroing it under the lock lets just one caller report it.
    if (now != second_) {
      second_ = now;
      written_ = 0;
      dropped = dropped_;
      dropped_ = 0;
    }
    if (written_ >= cap_) {
      ++dropped_;
      return false;
    }
    ++written_;
  }
  // With a cap of 2, five lines in one second write two; the next line admitted in another second
  // comes after a report of 3.
  if (dropped > 0) detail::lineAt(*at, std::to_string(dropped) + " " + what_ + " lines not logged");
  return true;
}

void OncePer::line(std::string_view key, std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  {
    base::MutexLock lock(mu_);
    auto it = last_.begin();
    while (it != last_.end() && it->first != key) ++it;
    if (it != last_.end()) {
      // A suppressed repeat leaves the time alone, so a cause that never stops is still logged
      // again once the interval has passed.
      if (now - it->second < interval_) return;
      it->second = now;
    } else {
      // Renewing a time does not move its entry, so the front is the cause added first, not the
      // one logged least recently.
      if (last_.size() >= kCausesRemembered) last_.erase(last_.begin());
      last_.emplace_back(std::string(key), now);
    }
  }
  log::line(text);
}

}  // namespace quaylock::log
