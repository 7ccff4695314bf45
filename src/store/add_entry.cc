#include "store/add_entry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

namespace {

// Address counts that saturate instead of wrapping (an IPv6 /0 is 2^128).
// GCC's 128-bit integer, exact where a /48 plus one address must show.
__extension__ typedef unsigned __int128 Count;
constexpr Count kMaxCount = ~Count{0};

Count hostsOf(int host_bits) { return host_bits >= 128 ? kMaxCount : Count{1} << host_bits; }

void addTo(Count* sum, Count n) { *sum = n > kMaxCount - *sum ? kMaxCount : *sum + n; }

}  // namespace

int64_t tokenEntryLimit(const ProxyRule& rule) {
  return rule.self_service_max > 0 ? rule.self_service_max : kTokenEntriesUncapped;
}

Status withinTokenTotal(const AllowEntries& entries, int64_t most) {
  int64_t count = 0;
  Count v4 = 0, v6 = 0;
  for (const AllowEntry& e : entries) {
    if (!e.addedByToken()) continue;
    ++count;
    // In the family the entry matches in, as the per-entry bound judges it.
    if (const std::optional<addr::Network> net = addr::parseNetwork(e.ip)) {
      if (net->isV4()) {
        addTo(&v4, hostsOf(32 - net->familyBits()));
      } else {
        addTo(&v6, hostsOf(128 - net->bits));
      }
    } else if (const std::optional<addr::IP> ip = addr::parseIP(e.ip)) {
      addTo(ip->is4in6() ? &v4 : &v6, 1);
    }  // a DNS name covers no addresses here
  }
  if (count > most) {
    return fail("too many entries: token holders may keep at most " + std::to_string(most) +
                " entries on this rule; remove one first");
  }
  if (v4 > hostsOf(32 - kTokenTotalV4Bits)) {
    return fail("too many addresses: the entries token holders add to a rule may cover at most " +
                std::to_string(uint64_t{1} << (32 - kTokenTotalV4Bits)) +
                " IPv4 addresses in all (one /" + std::to_string(kTokenTotalV4Bits) +
                "); remove some first");
  }
  if (v6 > hostsOf(128 - kTokenTotalV6Bits)) {
    return fail(
        "too many addresses: the entries token holders add to a rule may cover at most one /" +
        std::to_string(kTokenTotalV6Bits) + " of IPv6 in all; remove some first");
  }
  return {};
}

Result<std::chrono::seconds> requestedTTL(std::string_view text) {
  std::optional<std::chrono::seconds> ttl = parseLifetime(text);
  if (!ttl) {
    return fail("ttl: " + quote(text) + " is not a lifetime from 1s to 3650d (like 30m, 8h or 7d)");
  }
  return *ttl;
}

namespace detail {

bool renewalDue(const AllowEntry& entry, Time expiry, const EntryTerms& terms, Time now) {
  if (entry.expires_at == expiry) return false;
  // A heartbeat never shortens a lifetime: a permanent entry stays
  // permanent, and one without a lifetime now keeps the one it has.
  if (terms.self_service &&
      (entry.expires_at.isZero() || expiry.isZero() || expiry <= entry.expires_at)) {
    return false;
  }
  // A time asked for is set as asked; so is an expiry that makes a
  // permanent entry expire, or that comes sooner than the stored one.
  if (!terms.expires_at.isZero() || entry.expires_at.isZero() || expiry.isZero() ||
      entry.expires_at > expiry) {
    return true;
  }
  // Due once what remains is less than half the lifetime. Both spans are
  // within a lifetime (at most 3650 days) here, so nanoseconds fit.
  if (entry.expires_at <= now) return true;
  const auto since = [&now](Time t) {
    return (t.seconds - now.seconds) * 1'000'000'000 + (t.nanos - now.nanos);
  };
  return 2 * since(entry.expires_at) < since(expiry);
}

bool renew(AllowEntries* entries, std::string_view ip, Time expiry, const EntryTerms& terms,
           Time now) {
  bool changed = false;
  for (AllowEntry& e : *entries) {
    if (e.ip != ip || !renewalDue(e, expiry, terms, now)) continue;
    e.expires_at = expiry;
    changed = true;
  }
  return changed;
}

bool renewalDue(const AllowEntries& entries, std::string_view ip, Time expiry,
                const EntryTerms& terms, Time now) {
  for (const AllowEntry& e : entries) {
    if (e.ip == ip && renewalDue(e, expiry, terms, now)) return true;
  }
  return false;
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
      if (!e.addedByToken()) continue;
      ++count;
      // Only self-service entries make room, not those of a token session.
      if (!e.self_service) continue;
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

Result<AllowEntries> withTokenEntry(const ProxyRule& rule, AllowEntry entry,
                                    AllowEntries* evicted) {
  AllowEntries entries = rule.ips;
  const bool self_service = entry.self_service;
  entries.push_back(std::move(entry));
  evicted->clear();
  if (self_service && rule.self_service_max > 0) {
    *evicted = evictOldest(&entries, rule.self_service_max);
  }
  if (Status within = withinTokenTotal(entries, tokenEntryLimit(rule)); !within) {
    evicted->clear();
    return std::unexpected(within.error());
  }
  return entries;
}

}  // namespace detail

}  // namespace quaylock::store
