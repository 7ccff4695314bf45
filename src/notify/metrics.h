// What notifications count: deliveries (one event to one target) sent,
// failed (given up after the retries, or refused by the receiver), dropped
// (pushed out of the full queue, or still waiting at the stop), and the
// retries made.
#ifndef QUAYLOCK_NOTIFY_METRICS_H_
#define QUAYLOCK_NOTIFY_METRICS_H_

#include <array>
#include <string_view>

#include "base/metrics.h"

namespace quaylock::notify {

enum class Outcome : uint8_t { kSent, kFailed, kDropped, kRetried };
inline constexpr std::array<std::string_view, 4> kOutcomeNames = {"sent", "failed", "dropped",
                                                                  "retried"};

struct NotifyMetrics {
  metrics::Counters<4> results;  // by Outcome
};

NotifyMetrics& notifyMetrics();

}  // namespace quaylock::notify

#endif  // QUAYLOCK_NOTIFY_METRICS_H_
