#include "store/add_entry.h"

#include <optional>
#include <string>

#include "base/quote.h"

namespace quaylock::store {

Status withinBound(std::string_view ip, EntryBound bound) {
  const std::optional<addr::Network> net = addr::parseNetwork(ip);
  if (!net) return {};  // a single address
  // The family matching uses, so the bound holds for what the entry lets
  // through.
  if (net->familyBits() >= (net->isV4() ? bound.v4_bits : bound.v6_bits)) return {};
  return fail("network too broad: add a single address or a network no broader than /" +
              std::to_string(bound.v4_bits) + " (IPv4) or /" + std::to_string(bound.v6_bits) +
              " (IPv6)");
}

Result<std::chrono::seconds> requestedTTL(std::string_view text) {
  std::optional<std::chrono::seconds> ttl = parseLifetime(text);
  if (!ttl) {
    return fail("ttl: " + quote(text) + " is not a lifetime from 1s to 3650d (like 30m, 8h or 7d)");
  }
  return *ttl;
}

namespace detail {

bool renew(AllowEntries* entries, std::string_view ip, Time expiry, const EntryTerms& terms) {
  bool changed = false;
  for (AllowEntry& e : *entries) {
    if (e.ip != ip) continue;
    // A heartbeat never shortens a lifetime: a permanent entry stays
    // permanent, and one without a lifetime now keeps the one it has.
    if (terms.self_service &&
        (e.expires_at.isZero() || expiry.isZero() || expiry <= e.expires_at)) {
      continue;
    }
    if (e.expires_at == expiry) continue;
    e.expires_at = expiry;
    changed = true;
  }
  return changed;
}

Time expiryOf(const AllowEntries& entries, std::string_view ip) {
  for (const AllowEntry& e : entries) {
    if (e.ip == ip) return e.expires_at;
  }
  return {};
}

AllowEntries evictOldest(AllowEntries* entries, int64_t most) {
  AllowEntries evicted;
  for (;;) {
    int64_t count = 0;
    size_t oldest = entries->size();
    for (size_t i = 0; i < entries->size(); ++i) {
      const AllowEntry& e = (*entries)[i];
      if (!e.self_service) continue;
      ++count;
      // The last entry is the one just added; of equal times the first wins.
      if (i + 1 < entries->size() &&
          (oldest == entries->size() || e.added_at < (*entries)[oldest].added_at)) {
        oldest = i;
      }
    }
    if (count <= most || oldest == entries->size()) return evicted;
    evicted.push_back(std::move((*entries)[oldest]));
    entries->erase(entries->begin() + static_cast<std::ptrdiff_t>(oldest));
  }
}

}  // namespace detail

}  // namespace quaylock::store
