/*
 * Holds the process's one set of notification counters, built on first use.
 */
#include "notify/metrics.h"

namespace quaylock::notify {

NotifyMetrics& notifyMetrics() {
  static NotifyMetrics m;
  return m;
}

}  // namespace quaylock::notify
