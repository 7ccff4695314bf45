// What every geolocation source does with an address text before it looks
// anything up: trimming, parsing, and refusing the
// addresses that can have no public location. The messages are the ones
// clients see in reject reasons, whichever source answers.
#ifndef QUAYLOCK_GEO_LOOKUP_ADDRESS_H_
#define QUAYLOCK_GEO_LOOKUP_ADDRESS_H_

#include <string_view>

#include "addr/ip.h"
#include "base/error.h"

namespace quaylock::geo {

struct LookupAddress {
  std::string_view text;  // trimmed; a view into the caller's text
  addr::ParsedAddr addr;  // its zone, if any, is a view into the same text
};

// Fails with "empty IP", "invalid IP: ..." or
// "IP <text> is not a public routable address" (loopback, multicast,
// unspecified, private, link-local, or with a zone). So a checked address
// has no zone, and its canonical text is all a lookup sends.
Result<LookupAddress> checkLookupAddress(std::string_view ip);

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_LOOKUP_ADDRESS_H_
