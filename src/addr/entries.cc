// Validation and cleaning of submitted entry lists.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "addr/ip.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace quaylock::addr {

Status validateIPCIDR(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    if (parseIP(text)) return {};
    return fail("invalid IP or CIDR");
  }
  if (parseNetwork(text)) return {};
  return fail("invalid CIDR: invalid CIDR address: " + std::string(text));
}

std::vector<std::string> normalizeIPList(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : texts) {
    std::string_view trimmed = utf8::trimSpace(t);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

Result<store::ipEntrySlice> mergeAdminIPList(
    const store::ipEntrySlice& submitted, const store::ipEntrySlice& previous,
    const std::function<std::string(std::string_view)>& locationForAdd, Time now) {
  // Of two previous entries with one text, the later one is kept.
  std::unordered_map<std::string_view, const store::whitelistIPEntry*> by_text;
  for (const store::whitelistIPEntry& e : previous) by_text[e.IP] = &e;

  store::ipEntrySlice result;
  std::unordered_set<std::string_view> handled;
  for (const store::whitelistIPEntry& e : submitted) {
    std::string_view text = utf8::trimSpace(e.IP);
    if (text.empty() || !handled.insert(text).second) continue;
    if (Status ok = validateIPCIDR(text); !ok) {
      return fail("admin IP " + quote(text) + ": " + ok.error().message);
    }
    if (auto it = by_text.find(text); it != by_text.end()) {
      result.push_back(*it->second);
      continue;
    }
    store::whitelistIPEntry added;
    added.IP = std::string(text);
    added.AddedAt = now;
    added.Location = locationForAdd ? locationForAdd(text) : std::string();
    result.push_back(std::move(added));
  }
  return result;
}

}  // namespace quaylock::addr
