/*
 * Splits a name at its dots and tests each label in turn; nameKey only folds case, so validity has
 * to be checked separately.
 */
#include "dns/name.h"

#include "base/ascii.h"

namespace quaylock::dns {
namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isHostname(std::string_view text) {
  if (text.empty() || text.size() > kMaxName) return false;
  size_t labels = 0;
  bool last_all_digits = false;
  // The bound is inclusive so that a trailing dot yields a final empty label, which is refused:
  // "a.b." gets there with start 4 and size 4.
  for (size_t start = 0; start <= text.size();) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    const std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!isLetterOrDigit(c) && c != '-') return false;
      if (c < '0' || c > '9') last_all_digits = false;
    }
    ++labels;
    start = dot + 1;
  }
  return labels >= 2 && !last_all_digits;
}

Status validateHostname(std::string_view text) {
  if (isHostname(text)) return {};
  return fail(std::string(text) + ": not an IP address, network or DNS name");
}

std::string nameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = asciiLower(c);
  return key;
}

}  // namespace quaylock::dns
