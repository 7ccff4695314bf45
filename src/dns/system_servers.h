// The DNS servers the system's resolver configuration names, as the resolver
// reads them when DNS_SERVERS is not set: for the start-up lines.
#ifndef QUAYLOCK_DNS_SYSTEM_SERVERS_H_
#define QUAYLOCK_DNS_SYSTEM_SERVERS_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace quaylock::dns {

// The file they come from.
inline constexpr char kResolvConf[] = "/etc/resolv.conf";

// Each server in serverText's form, in the order they are asked. Read afresh
// by a channel of its own, so that it never touches a running resolver's.
Result<std::vector<std::string>> systemServers();

}  // namespace quaylock::dns

#endif  // QUAYLOCK_DNS_SYSTEM_SERVERS_H_
