// What the watched DNS names stand for now: the resolver publishes it as an
// immutable table, and the store compiles its addresses into the snapshot.
#ifndef QUAYLOCK_DNS_TABLE_H_
#define QUAYLOCK_DNS_TABLE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "addr/ip.h"
#include "base/time.h"

namespace quaylock::dns {

struct Resolution {
  // Canonical texts (addr::IP's), IPv4 first, sorted, no repeats.
  std::vector<std::string> addresses;
  // When last answered with addresses; zero: never. A name not found keeps
  // the time of its last answer.
  Time resolved_at;
  bool operator==(const Resolution&) const = default;
};

// nameKey(name) -> what it stands for now. A name not in it, or with no
// addresses, matches nothing.
using NameTable = std::map<std::string, Resolution, std::less<>>;

// Resolution::addresses of the addresses an answer held, in whatever order
// and with repeats.
std::vector<std::string> addressTexts(std::vector<addr::IP> ips);

}  // namespace quaylock::dns

#endif  // QUAYLOCK_DNS_TABLE_H_
