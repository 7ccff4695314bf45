/*
 * Reads etcd addresses into Endpoint values, stopping at the first bad entry. Each is cut from the
 * left into scheme, host and port; the host is checked by its characters only and never looked up.
 * The url is put together again from the parts, so a trailing slash in the input does not reach
 * it.
 */
#include "etcd/endpoint.h"

#include <algorithm>

#include "base/lists.h"
#include "base/quote.h"

namespace quaylock::etcd {
namespace {

bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool hexOrColon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

}  // namespace

Result<Endpoint> parseEndpoint(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return fail(quote(text) + " is not an etcd endpoint (http://host:port or https://host:port): " +
                std::string(why));
  };
  Endpoint out;
  std::string_view rest = text;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    out.tls = true;
    rest.remove_prefix(8);
  } else {
    return bad("the scheme must be http or https");
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return bad("only a host and a port may follow the scheme");
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address lacks its closing bracket");
    out.host = std::string(rest.substr(1, close - 1));
    if (out.host.empty() || !std::ranges::all_of(out.host, hexOrColon)) {
      return bad("not an IPv6 address in brackets");
    }
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return bad("the port is missing");
    port = rest.substr(1);
  } else {
    // The last colon splits host from port, so a bare "::1:2379" gives the host "::1", whose
    // colons hostNameChar() refuses: IPv6 needs brackets.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad("the port is missing");
    const std::string_view host = rest.substr(0, colon);
    if (host.empty() || !std::ranges::all_of(host, hostNameChar)) {
      return bad("not a host name or address");
    }
    out.host = std::string(host);
    port = rest.substr(colon + 1);
  }
  const std::optional<uint16_t> number = parsePort(port);
  if (!number) return bad("the port must be a number from 1 to 65535");
  out.port = *number;
  // Only the bracketed form can put a colon in the host, which is kept without brackets:
  // "[::1]:2379" gives host "::1" and a url ending in "[::1]:2379".
  const bool v6 = out.host.find(':') != std::string::npos;
  out.url = std::string(out.tls ? "https://" : "http://") + (v6 ? "[" : "") + out.host +
            (v6 ? "]" : "") + ":" + std::to_string(out.port);
  return out;
}

Result<std::vector<Endpoint>> parseEndpoints(std::string_view list) {
  std::vector<Endpoint> out;
  for (std::string_view entry : splitList(list)) {
    Result<Endpoint> endpoint = parseEndpoint(entry);
    if (!endpoint) return std::unexpected(endpoint.error());
    if (std::ranges::find(out, *endpoint) != out.end()) {
      return fail(quote(entry) + " is named twice");
    }
    out.push_back(std::move(*endpoint));
  }
  if (out.empty()) return fail("no endpoint given");
  return out;
}

}  // namespace quaylock::etcd
