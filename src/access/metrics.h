// What the decision endpoints count and log: every decision by endpoint and
// code, by proxy for the proxies that have a rule, its latency (lookup
// waits included), and one line per refusal, capped so that a flood of
// refusals cannot fill the disk.
#ifndef QUAYLOCK_ACCESS_METRICS_H_
#define QUAYLOCK_ACCESS_METRICS_H_

#include <array>
#include <string_view>

#include "access/decision.h"
#include "base/metrics.h"
#include "reply/code.h"

namespace quaylock::access {

inline constexpr std::array<std::string_view, 2> kEndpointNames = {"frp", "auth"};

struct DecisionMetrics {
  // Index: endpoint * reply::kCodeCount + code.
  metrics::Counters<2 * reply::kCodeCount> by_code;
  std::array<metrics::Latency, 2> latency;  // per endpoint
  // Index: endpoint * 2 + (refused ? 1 : 0); proxies without a rule apart.
  metrics::CountersByName<4> by_proxy;
  metrics::Counters<4> without_rule;
};

DecisionMetrics& decisionMetrics();

// Counts a decision (when metrics are on) and logs it when it refuses.
// `verdict` names the rule decided on (null: no verdict); `client` is the address
// as the endpoint read it.
void noteDecision(Endpoint endpoint, const Decision& decision, const Verdict* verdict,
                  std::string_view proxy, std::string_view client, const metrics::Timer& timer);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_METRICS_H_
