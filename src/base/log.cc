#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

namespace quaylock::log {
namespace {
std::atomic<bool> debug_enabled{false};
}  // namespace

void setDebugEnabled(bool enabled) { debug_enabled.store(enabled, std::memory_order_relaxed); }
bool debugEnabled() { return debug_enabled.load(std::memory_order_relaxed); }

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out;
  out.reserve(n + text.size() + 1);
  out.append(prefix, n);
  out.append(text);
  out.push_back('\n');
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

void debug(std::string_view text) {
  if (!debugEnabled()) return;
  std::string s = "[DEBUG] ";
  s.append(text);
  line(s);
}

}  // namespace quaylock::log
