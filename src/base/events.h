// Happenings worth telling an operator about (an address registered by
// self-service, a burst of refusals, a source of the policy failing), raised
// by the rooms that notice them and delivered elsewhere. A room raises one
// with emit(); what delivers them (notify/notifier.h) is installed by core
// at start, and until then, or without NOTIFY_URLS, nothing is kept.
// emit() never waits: the sink only queues.
#ifndef QUAYLOCK_BASE_EVENTS_H_
#define QUAYLOCK_BASE_EVENTS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace quaylock::events {

enum class Kind : uint8_t {
  kAccessRequested,   // a refused visitor asked for access
  kRequestApproved,   // an owner or administrator approved a request
  kRequestRefused,    // ... or refused it
  kAddressAdded,      // self-service listed a new address
  kAddressRenewed,    // self-service listed a new address in place of older ones
  kRefusalBurst,      // a proxy's refusals in a minute reached the threshold
  kGeoFailing,        // geolocation lookups began failing
  kStoreUnavailable,  // the policy store cannot be reached: changes are refused
  kStoreAvailable,    // ... and can again
  kStoreTooLarge,     // a change was refused as too large, or etcd's space ran out
  kDnsFailing,        // a DNS name of an allowlist began failing to resolve
  kEntryExpiring,     // a self-service entry expires within a day
};
inline constexpr size_t kKindCount = 12;
// As receivers see them: the "kind" field.
inline constexpr std::array<std::string_view, kKindCount> kKindNames = {
    "access.requested", "request.approved", "request.refused", "address.added",
    "address.renewed",  "refusals.burst",   "geo.failing",     "store.unavailable",
    "store.available",  "store.too_large",  "dns.failing",     "entry.expiring"};
inline std::string_view kindName(Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

// A field of its own kind (the note of a request, the previous addresses of a
// renewal): written as a JSON string, or as a number when `number` is set.
struct Field {
  std::string name;
  std::string value;
  bool number = false;
};

struct Event {
  Kind kind = Kind::kAddressAdded;
  std::string proxy;    // the rule's name; empty when none is concerned
  std::string address;  // the client address or entry concerned; may be empty
  Time time;            // zero: emit() sets the present
  std::vector<Field> fields;

  // The field named so, or null.
  const Field* field(std::string_view name) const {
    for (const Field& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the event; never waits for its delivery.
  virtual void emit(Event event) = 0;
};

// Installed by core before anything may emit and removed before the sink
// goes; null: events are dropped where they are raised.
void setSink(Sink* sink);
inline std::atomic<Sink*> g_sink{nullptr};
// Whether anything takes events: lets a caller skip building one.
inline bool wanted() { return g_sink.load(std::memory_order_acquire) != nullptr; }
void emit(Event event);

// Refusals per proxy and minute that raise a refusals.burst event (0: none).
// A proxy refused at or above it minute after minute raises one event, and
// another only after a minute below it.
void setRefusalThreshold(uint32_t per_minute);
// Counts a refusal of `proxy` (on the refusal path: a few relaxed atomic
// steps, no lock, nothing allocated until the threshold is reached).
void noteRefusal(std::string_view proxy, std::string_view client);

// The counting behind noteRefusal, with the minute given: whether this
// refusal is the one that raises the event.
class RefusalCounter {
 public:
  bool count(std::string_view proxy, int64_t minute, uint32_t threshold);

 private:
  // A small table hashed by proxy name: proxies that share a slot push each
  // other out, which only delays an event.
  struct alignas(64) Slot {
    std::atomic<uint64_t> proxy_hash{0};
    std::atomic<uint64_t> minute_and_count{0};  // minute << 32 | refusals in it
    std::atomic<int64_t> burst_minute{-2};      // the last minute at or above
  };
  std::array<Slot, 256> slots_{};
};

}  // namespace quaylock::events

#endif  // QUAYLOCK_BASE_EVENTS_H_
