// What the store counts: saves and reloads of each document, and whether
// they failed.
#ifndef QUAYLOCK_STORE_METRICS_H_
#define QUAYLOCK_STORE_METRICS_H_

#include <array>
#include <string_view>

#include "base/metrics.h"

namespace quaylock::store {

enum class DocumentKind : uint8_t { kPolicy, kSettings };
inline constexpr std::array<std::string_view, 2> kDocumentNames = {"policy", "settings"};

struct StoreMetrics {
  // Index: document * 2 + (failed ? 1 : 0).
  metrics::Counters<4> saves;
  metrics::Counters<4> reloads;
  // Commits that lost a race with another writer and were made again.
  metrics::Counters<1> conflicts;
  // Changes refused as larger than the backend takes in one write.
  metrics::Counters<1> too_large;
};

StoreMetrics& storeMetrics();

inline size_t outcomeSlot(DocumentKind document, bool ok) {
  return static_cast<size_t>(document) * 2 + (ok ? 0 : 1);
}

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_METRICS_H_
