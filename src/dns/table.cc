/*
 * Boils DNS results down for their readers: a table to a summary of its failing names, and raw
 * addresses to sorted texts.
 */
#include "dns/table.h"

#include <algorithm>

namespace quaylock::dns {

Failing failingNames(const NameTable& table) {
  Failing out;
  Time last_since;
  for (const auto& [name, r] : table) {
    if (r.state != NameState::kFailing) continue;
    ++out.names;
    if (out.since.isZero() || r.since < out.since) out.since = r.since;
    // A tie goes to the later key: a, b and c failing since 10, 30 and 30 give three names, since
    // 10, last_name c.
    if (out.last_name.empty() || !(r.since < last_since)) {
      last_since = r.since;
      out.last_name = name;
      out.last_cause = r.cause;
    }
  }
  return out;
}

std::vector<std::string> addressTexts(std::vector<addr::IP> ips) {
  // IPv4 (held as ::ffff:a.b.c.d) first, then by bytes.
  const auto before = [](const addr::IP& a, const addr::IP& b) {
    const bool a4 = a.is4in6(), b4 = b.is4in6();
    if (a4 != b4) return a4;
    return a.bytes < b.bytes;
  };
  // unique drops only neighbouring repeats, so the sort comes first.
  std::sort(ips.begin(), ips.end(), before);
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const addr::IP& ip : ips) out.push_back(addr::canonicalText(ip));
  return out;
}

}  // namespace quaylock::dns
