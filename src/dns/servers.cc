/*
 * Turns the configured DNS servers into one normal text form. parseServers splits the list, has
 * parseServer check each item and serverText write it out again, and gives up at the first bad
 * item. Nothing is looked up or kept between calls.
 */
#include "dns/servers.h"

#include <optional>

#include "base/lists.h"
#include "base/quote.h"

namespace quaylock::dns {
Result<Server> parseServer(std::string_view text) {
  const auto bad = [&] {
    return fail(quote(text) +
                " is not a DNS server (an IP address, ip:port, or [IPv6 address]:port)");
  };
  std::string_view host = text;
  std::optional<uint16_t> port = 53;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return bad();
      port = parsePort(rest.substr(1));
    }
    // Brackets are for IPv6 only.
    if (host.find(':') == std::string_view::npos) return bad();
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon means ip:port. A bare IPv6 address has at least two, so it skips this
    // branch and keeps port 53.
    host = text.substr(0, colon);
    port = parsePort(text.substr(colon + 1));
  }
  std::optional<addr::IP> ip = addr::parseIP(host);
  // A port that parsePort refused is reported like a bad address.
  if (!ip || !port) return bad();
  return Server{*ip, *port};
}

std::string serverText(const Server& server) {
  const bool v6 = !server.ip.is4in6();
  std::string out = v6 ? "[" : "";
  out += addr::canonicalText(server.ip);
  out += v6 ? "]:" : ":";
  out += std::to_string(server.port);
  return out;
}

Result<std::vector<std::string>> parseServers(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view item : splitList(list)) {
    Result<Server> server = parseServer(item);
    if (!server) return std::unexpected(server.error());
    out.push_back(serverText(*server));
  }
  return out;
}

}  // namespace quaylock::dns
