/*
 * Opens a short-lived c-ares channel, which loads the system's resolver settings as it starts, and
 * turns its server list into texts. List, channel and library are released in that order before
 * the outcome is looked at, so a failed read cleans up as well.
 */
#include "dns/system_servers.h"

#include <ares.h>
#include <sys/socket.h>

#include <cstring>

#include "dns/servers.h"

namespace quaylock::dns {

Result<std::vector<std::string>> systemServers() {
  // Counted by c-ares: this pairs with the cleanup below whatever else
  // started the library.
  if (int rc = ares_library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS) {
    return fail(std::string("cannot start c-ares: ") + ares_strerror(rc));
  }
  std::vector<std::string> out;
  ares_channel channel = nullptr;
  int rc = ares_init(&channel);
  ares_addr_port_node* servers = nullptr;
  if (rc == ARES_SUCCESS) rc = ares_get_servers_ports(channel, &servers);
  for (const ares_addr_port_node* n = servers; n != nullptr; n = n->next) {
    // Declared inside the loop, so that no address or port carries over from the server before; an
    // IPv4 address fills just the last six of the sixteen bytes.
    Server server;
    if (n->family == AF_INET) {
      server.ip.bytes[10] = server.ip.bytes[11] = 0xff;
      std::memcpy(&server.ip.bytes[12], &n->addr.addr4, 4);
    } else if (n->family == AF_INET6) {
      std::memcpy(server.ip.bytes.data(), &n->addr.addr6, 16);
    } else {
      continue;
    }
    // 0: the default port.
    if (n->udp_port != 0) server.port = static_cast<uint16_t>(n->udp_port);
    out.push_back(serverText(server));
  }
  if (servers != nullptr) ares_free_data(servers);
  if (channel != nullptr) ares_destroy(channel);
  ares_library_cleanup();
  if (rc != ARES_SUCCESS) return fail(std::string("cannot read them: ") + ares_strerror(rc));
  return out;
}

}  // namespace quaylock::dns
