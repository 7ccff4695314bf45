/*
 * Counts lookup results in one process-wide object, while metrics are enabled.
 */
#include "dns/metrics.h"

namespace quaylock::dns {

DnsMetrics& dnsMetrics() {
  static DnsMetrics m;
  return m;
}

// The enum's value is the slot: kGone adds to 2.
void countLookup(LookupResult result) {
  if (!metrics::enabled()) return;
  dnsMetrics().lookups.add(static_cast<size_t>(result));
}

}  // namespace quaylock::dns
