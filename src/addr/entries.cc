// Validation and cleaning of submitted entry lists.
#include <string>
#include <unordered_set>

#include "addr/ip.h"
#include "base/utf8.h"

namespace quaylock::addr {

Status validateIPCIDR(std::string_view text) {
  // The slash alone decides which parser runs and so which message a bad entry gets.
  if (text.find('/') == std::string_view::npos) {
    if (parseIP(text)) return {};
    return fail("invalid IP or CIDR");
  }
  if (parseNetwork(text)) return {};
  return fail("invalid CIDR: invalid CIDR address: " + std::string(text));
}

std::vector<std::string> normalizeIPList(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // The views point into `texts`, which stays put; views into `out` could dangle when it grows.
  // Only equal text is a duplicate, so two spellings of one address both stay.
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : texts) {
    std::string_view trimmed = utf8::trimSpace(t);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace quaylock::addr
