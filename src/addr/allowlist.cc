#include "addr/allowlist.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"

namespace quaylock::addr {
namespace {

uint32_t low32(const IP& ip) {
  return static_cast<uint32_t>(ip.bytes[12]) << 24 | static_cast<uint32_t>(ip.bytes[13]) << 16 |
         static_cast<uint32_t>(ip.bytes[14]) << 8 | static_cast<uint32_t>(ip.bytes[15]);
}

Uint128 whole(const IP& ip) {
  Uint128 v = 0;
  for (uint8_t b : ip.bytes) v = v << 8 | b;
  return v;
}

// The range of a prefix of `bits` (0..width) over a value of `width` bits.
template <typename T>
std::pair<T, T> prefixRange(T value, int bits, int width) {
  const T host = bits >= width ? T(0) : (bits == 0 ? ~T(0) : (T(1) << (width - bits)) - 1);
  return {value & ~host, value | host};
}

// Sorts and merges overlapping or adjacent ranges into the two arrays.
template <typename T>
void mergeInto(std::vector<std::pair<T, T>>& ranges, std::vector<T>* lo, std::vector<T>* hi) {
  std::sort(ranges.begin(), ranges.end());
  for (const auto& [a, b] : ranges) {
    if (!hi->empty() && (hi->back() == ~T(0) || a <= hi->back() + 1)) {
      hi->back() = std::max(hi->back(), b);
      continue;
    }
    lo->push_back(a);
    hi->push_back(b);
  }
  lo->shrink_to_fit();
  hi->shrink_to_fit();
}

template <typename T>
bool search(const std::vector<T>& lo, const std::vector<T>& hi, T x) {
  // The last range starting at or below x is the only one that can hold it.
  auto it = std::upper_bound(lo.begin(), lo.end(), x);
  if (it == lo.begin()) return false;
  return x <= hi[static_cast<size_t>(it - lo.begin()) - 1];
}

}  // namespace

void Allowlist::Builder::add(std::string_view entry) {
  entry = utf8::trimSpace(entry);
  if (entry.empty()) return;
  if (entry.find('/') == std::string_view::npos) {
    std::optional<IP> ip = parseIP(entry);
    if (!ip) return;
    if (ip->is4in6()) {
      v4_.emplace_back(low32(*ip), low32(*ip));
    } else {
      v6_.emplace_back(whole(*ip), whole(*ip));
    }
    return;
  }
  std::optional<Network> net = parseNetwork(entry);
  if (!net) return;
  // The same split as networkContains.
  if (net->isV4()) {
    v4_.push_back(prefixRange<uint32_t>(low32(net->ip), net->familyBits(), 32));
  } else {
    v6_.push_back(prefixRange<Uint128>(whole(net->ip), net->bits, 128));
  }
}

Allowlist Allowlist::Builder::build() && {
  Allowlist list;
  mergeInto(v4_, &list.v4_lo_, &list.v4_hi_);
  mergeInto(v6_, &list.v6_lo_, &list.v6_hi_);
  return list;
}

bool Allowlist::contains(const IP& ip) const {
  // An IPv6 network never holds an IPv4 or IPv4-mapped address, even one
  // its range spans (::/0).
  if (ip.is4in6()) return search(v4_lo_, v4_hi_, low32(ip));
  return search(v6_lo_, v6_hi_, whole(ip));
}

bool Allowlist::contains(std::string_view address) const {
  std::optional<IP> ip = parseIP(address);
  return ip && contains(*ip);
}

}  // namespace quaylock::addr
