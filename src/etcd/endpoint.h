// The members the etcd client may talk to, as ETCD_ENDPOINTS names them.
#ifndef QUAYLOCK_ETCD_ENDPOINT_H_
#define QUAYLOCK_ETCD_ENDPOINT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quaylock::etcd {

struct Endpoint {
  bool tls = false;  // https
  std::string host;  // a name or an address, IPv6 without its brackets
  uint16_t port = 0;
  std::string url;  // "http://host:port", as messages name the member

  bool operator==(const Endpoint&) const = default;
};

// "scheme://host:port" with scheme http or https, a host name, an IPv4
// address or an IPv6 address in brackets, and a port from 1 to 65535; a
// trailing "/" is allowed, no other path. The error says what is wrong
// with which entry.
Result<Endpoint> parseEndpoint(std::string_view text);

// Comma-separated endpoints (white space around them ignored); at least one,
// none twice.
Result<std::vector<Endpoint>> parseEndpoints(std::string_view list);

}  // namespace quaylock::etcd

#endif  // QUAYLOCK_ETCD_ENDPOINT_H_
