#include "store/add_entry.h"

#include <optional>
#include <string>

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

}  // namespace quaylock::store
