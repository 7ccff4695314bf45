// The DNS servers the resolver asks instead of the system's (DNS_SERVERS).
#ifndef QUAYLOCK_DNS_SERVERS_H_
#define QUAYLOCK_DNS_SERVERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addr/ip.h"
#include "base/error.h"

namespace quaylock::dns {

struct Server {
  addr::IP ip;
  uint16_t port = 53;
};

// One server as "ip", "ip:port", "[ipv6]:port" or a bare IPv6 address; the
// error names the text and the accepted forms.
Result<Server> parseServer(std::string_view text);

// "ip:port", or "[ipv6]:port": what parseServer reads back as the same.
std::string serverText(const Server& server);

// A comma-separated list of servers (white space around each ignored, empty
// items left out), each in serverText's form. The error names the bad item.
Result<std::vector<std::string>> parseServers(std::string_view list);

}  // namespace quaylock::dns

#endif  // QUAYLOCK_DNS_SERVERS_H_
