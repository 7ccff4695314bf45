// What the watched DNS names stand for now: the resolver publishes it as an
// immutable table, and the store compiles its addresses into the snapshot.
#ifndef QUAYLOCK_DNS_TABLE_H_
#define QUAYLOCK_DNS_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "addr/ip.h"
#include "base/time.h"

namespace quaylock::dns {

// How a name's lookups stand. A failing lookup (time-out, server failure,
// no server answering) is not the name being gone (NXDOMAIN, no address):
// the first keeps the last addresses for the grace, the second none.
enum class NameState : uint8_t { kPending, kResolved, kFailing, kGone };
inline constexpr std::array<std::string_view, 4> kNameStateNames = {"pending", "resolved",
                                                                    "failing", "gone"};

struct Resolution {
  // Canonical texts (addr::IP's), IPv4 first, sorted, no repeats.
  std::vector<std::string> addresses;
  // When last answered with addresses; zero: never. A name not found keeps
  // the time of its last answer.
  Time resolved_at;
  NameState state = NameState::kPending;
  // Failing or gone: since when (the first lookup of the run that failed,
  // or found it gone).
  Time since;
  // Failing: what the first failed lookup of the run ended with, and when
  // the addresses still held stop matching (zero: none held).
  std::string cause;
  Time kept_until;
  bool operator==(const Resolution&) const = default;
};

// nameKey(name) -> what it stands for now. A name not in it, or with no
// addresses, matches nothing.
using NameTable = std::map<std::string, Resolution, std::less<>>;

// The names whose lookups are failing: how many, since when (the earliest),
// and the cause of the one that began failing last, with its name.
struct Failing {
  size_t names = 0;
  Time since;
  std::string last_name;
  std::string last_cause;
};
Failing failingNames(const NameTable& table);

// Resolution::addresses of the addresses an answer held, in whatever order
// and with repeats.
std::vector<std::string> addressTexts(std::vector<addr::IP> ips);

}  // namespace quaylock::dns

#endif  // QUAYLOCK_DNS_TABLE_H_
