/*
 * Builds the new list by walking the submitted one and looking up each trimmed text among the
 * previous entries. A previous entry that was not submitted again is thereby dropped, and one bad
 * text fails the whole merge with neither input changed.
 */
#include "store/merge.h"

#include <unordered_map>
#include <unordered_set>

#include "addr/ip.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "dns/name.h"

namespace quaylock::store {

Result<AllowEntries> mergeAdminIPList(
    const AllowEntries& submitted, const AllowEntries& previous,
    const std::function<std::string(std::string_view)>& locationForAdd, Time now, bool names) {
  // Of two previous entries with one text, the later one is kept.
  std::unordered_map<std::string_view, const AllowEntry*> by_text;
  for (const AllowEntry& e : previous) by_text[e.ip] = &e;

  AllowEntries result;
  std::unordered_set<std::string_view> handled;
  for (const AllowEntry& e : submitted) {
    std::string_view text = utf8::trimSpace(e.ip);
    if (text.empty() || !handled.insert(text).second) continue;
    const bool is_name = names && dns::isHostname(text);
    if (Status ok = is_name ? Status() : addr::validateIPCIDR(text); !ok) {
      return fail("admin IP " + quote(text) + ": " + ok.error().message);
    }
    // A known entry is copied whole, so an expiry submitted with it is ignored. Validation came
    // first, so even a known text must pass it.
    if (auto it = by_text.find(text); it != by_text.end()) {
      result.push_back(*it->second);
      continue;
    }
    AllowEntry added;
    added.ip = std::string(text);
    added.added_at = now;
    added.location = locationForAdd && !is_name ? locationForAdd(text) : std::string();
    added.expires_at = e.expires_at;
    result.push_back(std::move(added));
  }
  return result;
}

}  // namespace quaylock::store
