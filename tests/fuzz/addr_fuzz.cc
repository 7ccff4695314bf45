// Address texts: the parser's round trips, and the compiled allowlist against
// the entry-by-entry matcher it must agree with. The input is a list of
// lines: every line is an allowlist entry and a query; the edges of every
// network (first, last, and the addresses just outside) are queried too,
// since that is where ranges that were merged or clipped wrongly show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "addr/allowlist.h"
#include "addr/ip.h"
#include "base/utf8.h"

namespace {

using quaylock::addr::IP;
using quaylock::addr::Network;
using quaylock::addr::Uint128;

void check(bool ok) {
  if (!ok) std::abort();
}

Uint128 toNumber(const IP& ip) {
  Uint128 n = 0;
  for (uint8_t b : ip.bytes) n = (n << 8) | b;
  return n;
}

IP fromNumber(Uint128 n) {
  IP ip;
  for (int i = 15; i >= 0; --i) {
    ip.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
    n >>= 8;
  }
  return ip;
}

// The first and last address of the network and their outer neighbours,
// within the network's family.
void addEdges(const Network& net, std::vector<IP>* out) {
  const int bits = net.written_v4 ? 96 + net.bits : net.bits;
  if (bits < 0 || bits > 128) return;
  const Uint128 host = bits == 128 ? 0 : (~Uint128{0} >> bits);
  const Uint128 lo = toNumber(net.ip) & ~host;
  const Uint128 hi = lo | host;
  for (Uint128 n : {lo, hi, lo - 1, hi + 1}) out->push_back(fromNumber(n));
}

void checkAddress(std::string_view text) {
  const std::optional<IP> ip = quaylock::addr::parseIP(text);
  if (ip) {
    const std::string canonical = quaylock::addr::canonicalText(*ip);
    const std::optional<IP> again = quaylock::addr::parseIP(canonical);
    check(again && *again == *ip);
    check(quaylock::addr::canonicalText(*again) == canonical);
  }
  // Every address parseIP takes, parseAddr takes too.
  const auto parsed = quaylock::addr::parseAddr(text);
  check(parsed || !ip);
  if (parsed) {
    const std::string written = quaylock::addr::addrText(*parsed);
    const auto again = quaylock::addr::parseAddr(written);
    check(again && again->ip == parsed->ip && again->written_v4 == parsed->written_v4 &&
          again->zone == parsed->zone);
  }
  const std::optional<Network> net = quaylock::addr::parseNetwork(text);
  if (net) check(net->familyBits() >= 0 && net->familyBits() <= (net->isV4() ? 32 : 128));
  std::string storage;
  check(quaylock::addr::remoteHost(text, &storage) == quaylock::addr::parseIPFromRemote(text));
  (void)quaylock::addr::validateIPCIDR(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    entries.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  quaylock::addr::Allowlist::Builder builder;
  std::vector<IP> queries;
  for (const std::string& entry : entries) {
    checkAddress(entry);
    builder.add(entry);
    if (std::optional<IP> ip = quaylock::addr::parseIP(entry)) queries.push_back(*ip);
    const std::string_view trimmed = quaylock::utf8::trimSpace(entry);
    if (std::optional<Network> net = quaylock::addr::parseNetwork(trimmed)) {
      addEdges(*net, &queries);
    }
  }
  const quaylock::addr::Allowlist list = std::move(builder).build();

  for (const IP& ip : queries) {
    const std::string text = quaylock::addr::canonicalText(ip);
    const bool want = quaylock::addr::ipMatchesAllowlist(text, entries);
    check(list.contains(ip) == want);
    check(list.contains(text) == want);
  }
  for (const std::string& entry : entries) {
    check(list.contains(entry) == quaylock::addr::ipMatchesAllowlist(entry, entries));
  }
  return 0;
}
