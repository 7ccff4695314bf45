// What DNS lookups count: each finished lookup by its result, for
// /metrics. (How each name stands now is in the published table.)
#ifndef QUAYLOCK_DNS_METRICS_H_
#define QUAYLOCK_DNS_METRICS_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "base/metrics.h"

namespace quaylock::dns {

// ok: answered with addresses; failing: time-out, server failure, no server
// answering; gone: NXDOMAIN or no address.
enum class LookupResult : uint8_t { kOk, kFailing, kGone };
inline constexpr std::array<std::string_view, 3> kLookupResultNames = {"ok", "failing", "gone"};

struct DnsMetrics {
  metrics::Counters<3> lookups;  // by LookupResult
};

DnsMetrics& dnsMetrics();

void countLookup(LookupResult result);

}  // namespace quaylock::dns

#endif  // QUAYLOCK_DNS_METRICS_H_
