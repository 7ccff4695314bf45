#include "addr/client_ip.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "addr/ip.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace quaylock::addr {
namespace {

constexpr std::array<std::string_view, 3> kSingleAddressHeaders = {"X-Real-IP", "CF-Connecting-IP",
                                                                   "True-Client-IP"};
constexpr std::string_view kForwardedFor = "X-Forwarded-For";

// What the forwarded headers say of the client.
struct Forwarded {
  std::string address;       // canonical text; empty: none named
  bool conflicting = false;  // a single-address header on several lines
};

// The address of one single-address header's value, or nullopt.
std::optional<IP> singleAddress(std::string_view value) {
  const std::string_view trimmed = utf8::trimSpace(value);
  if (trimmed.empty()) return std::nullopt;
  std::string storage;
  const std::string_view host = remoteHost(trimmed, &storage);
  if (host.empty()) return std::nullopt;
  return parseIP(host);
}

// X-Forwarded-For's verdict on the fields read from the last line back,
// and within a line from the right. Lines are walked in place: nothing is
// joined or copied.
std::string fromForwardedFor(const Allowlist& trusted, std::span<const HeaderField> fields) {
  std::optional<IP> nearest;  // the leftmost trusted hop seen so far
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    if (!equalsIgnoreCase(field->name, kForwardedFor)) continue;
    std::string_view rest = utf8::trimSpace(field->value);
    while (!rest.empty()) {
      const size_t comma = rest.rfind(',');
      const std::string_view element =
          utf8::trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (element.empty()) continue;
      std::optional<IP> ip = parseIP(element);
      if (!ip) return std::string();
      if (!trusted.contains(*ip)) return canonicalText(*ip);
      nearest = ip;
    }
  }
  // Every hop a trusted proxy: the first of them is where it began.
  return nearest ? canonicalText(*nearest) : std::string();
}

Forwarded readForwarded(const Allowlist& trusted, const HeaderLookup& headers) {
  const std::span<const HeaderField> fields = headers.headerFields();
  // One pass finds each single-address header's first line and whether
  // there is a second.
  std::array<std::optional<std::string_view>, kSingleAddressHeaders.size()> first;
  for (const HeaderField& f : fields) {
    for (size_t i = 0; i < kSingleAddressHeaders.size(); ++i) {
      if (!equalsIgnoreCase(f.name, kSingleAddressHeaders[i])) continue;
      if (first[i]) return {.conflicting = true};
      first[i] = f.value;
    }
  }
  for (const std::optional<std::string_view>& value : first) {
    if (!value) continue;
    // A value that is not an address never stops the search.
    if (std::optional<IP> ip = singleAddress(*value)) return {.address = canonicalText(*ip)};
  }
  return {.address = fromForwardedFor(trusted, fields)};
}

// The one line of a header; nullopt when it is absent or on several lines.
std::optional<std::string_view> onlyLine(const HeaderLookup& headers, std::string_view name) {
  std::optional<std::string_view> found;
  for (const HeaderField& f : headers.headerFields()) {
    if (!equalsIgnoreCase(f.name, name)) continue;
    if (found) return std::nullopt;
    found = f.value;
  }
  return found;
}

}  // namespace

std::string clientIPFromForwardedHeaders(const Allowlist& trusted, const HeaderLookup& headers) {
  return readForwarded(trusted, headers).address;
}

std::string clientIPFromRequest(const Allowlist& trusted, std::string_view remote_addr,
                                const HeaderLookup& headers) {
  std::string peer = parseIPFromRemote(remote_addr);
  if (trusted.contains(peer)) {
    Forwarded forwarded = readForwarded(trusted, headers);
    if (forwarded.conflicting) return std::string();
    if (!forwarded.address.empty()) return std::move(forwarded.address);
  }
  return peer;
}

bool forwardedOverTLS(const Allowlist& trusted, std::string_view remote_addr,
                      const HeaderLookup& headers) {
  // Several lines: one of them is not the proxy's word, and there is no
  // telling which.
  std::optional<std::string_view> proto = onlyLine(headers, "X-Forwarded-Proto");
  if (!proto || !equalsIgnoreCase(utf8::trimSpace(*proto), "https")) return false;
  return trusted.contains(parseIPFromRemote(remote_addr));
}

}  // namespace quaylock::addr
