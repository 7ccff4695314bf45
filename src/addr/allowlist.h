// A list of allowlist entries compiled for matching: every entry text is
// parsed once, and the networks are held as sorted, merged ranges searched
// by binary search. Matching allocates nothing and costs the same at one
// entry or a hundred thousand. The answer is exactly cidrContains of some
// entry; texts that parse as nothing match nothing.
#ifndef QUAYLOCK_ADDR_ALLOWLIST_H_
#define QUAYLOCK_ADDR_ALLOWLIST_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "addr/ip.h"

namespace quaylock::addr {

// A whole IPv6 address as one number, for range comparisons.
__extension__ typedef unsigned __int128 Uint128;

class Allowlist {
 public:
  // Collects entry texts (trimmed here, as stored) and compiles them.
  class Builder {
   public:
    void add(std::string_view entry);
    Allowlist build() &&;

   private:
    std::vector<std::pair<uint32_t, uint32_t>> v4_;
    std::vector<std::pair<Uint128, Uint128>> v6_;
  };

  Allowlist() = default;  // matches nothing

  // IPv4 and IPv4-mapped addresses are searched among the IPv4 networks
  // only, every other address among the IPv6 networks only, as
  // networkContains decides.
  bool contains(const IP& ip) const;
  // The address text as parseIP reads it; a text that is not an address is
  // in no list.
  bool contains(std::string_view address) const;

 private:
  // Disjoint, non-adjacent, ascending inclusive ranges.
  std::vector<uint32_t> v4_lo_, v4_hi_;
  std::vector<Uint128> v6_lo_, v6_hi_;
};

}  // namespace quaylock::addr

#endif  // QUAYLOCK_ADDR_ALLOWLIST_H_
