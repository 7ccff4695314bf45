// Where notifications go: NOTIFY_URLS, one or more webhook URLs separated by
// spaces or commas, each with the form of body its receiver takes written
// before the scheme:
//   https://host/path        the event as JSON (notify/body.h)
//   ntfy+https://host/topic  plain text, the sentence, with a Title header
//   chat+https://host/hook   {"text": sentence, "content": sentence}
// http:// is taken too (a receiver on the same host or network).
#ifndef QUAYLOCK_NOTIFY_TARGETS_H_
#define QUAYLOCK_NOTIFY_TARGETS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quaylock::notify {

enum class Form : uint8_t { kJson, kNtfy, kChat };
inline constexpr std::array<std::string_view, 3> kFormNames = {"json", "ntfy", "chat"};

struct Target {
  Form form = Form::kJson;
  std::string url;  // what is requested, credentials and all
  // For log lines: scheme and host (and port) only. The path and query of a
  // webhook are often its secret, and user:password@ is one.
  std::string shown;
};

// Parses NOTIFY_URLS. Fails, naming the entry by its shown form, on an
// unknown prefix, a scheme other than http and https, or no host; an empty
// list is no targets.
Result<std::vector<Target>> parseTargets(std::string_view list);

// "scheme://host[:port]/…" of a URL, without what could be secret.
std::string shownURL(std::string_view url);

}  // namespace quaylock::notify

#endif  // QUAYLOCK_NOTIFY_TARGETS_H_
