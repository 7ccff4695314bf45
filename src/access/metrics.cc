/*
 * Records each decision passed to it in process-wide counters and reports refusals to the event
 * and log helpers. Turning metrics off stops only the counting.
 */
#include "access/metrics.h"

#include <string>

#include "base/events.h"
#include "base/log.h"
#include "base/quote.h"

namespace quaylock::access {
namespace {

// Refusals a second written to the log; a flood is summed up in one line.
constexpr int kRefusalLinesPerSecond = 20;

}  // namespace

DecisionMetrics& decisionMetrics() {
  static DecisionMetrics m;
  return m;
}

void noteDecision(Endpoint endpoint, const Decision& decision, const Verdict* verdict,
                  std::string_view proxy, std::string_view client, const metrics::Timer& timer) {
  // The enum value also indexes `latency` and `kEndpointNames`, so their order must follow
  // `Endpoint`.
  const size_t e = static_cast<size_t>(endpoint);
  const bool refused = !decision.allows();
  if (metrics::enabled()) {
    DecisionMetrics& m = decisionMetrics();
    m.by_code.add(e * reply::kCodeCount + static_cast<size_t>(decision.code));
    // Allowed and refused alternate per endpoint: frp uses slots 0 and 1, auth 2 and 3, so a
    // refused auth check lands in slot 3.
    const size_t slot = e * 2 + (refused ? 1 : 0);
    const store::CompiledRule* rule = verdict != nullptr ? verdict->rule : nullptr;
    if (rule != nullptr) {
      rule->decisionCounters(proxy, m.by_proxy).add(slot);
    } else {
      m.without_rule.add(slot);
    }
    timer.stopInto(m.latency[e]);
  }
  if (refused) {
    events::noteRefusal(proxy, client);
    // Being static, the limiter is shared by both endpoints, so their refusals draw on one
    // allowance.
    static log::CappedLines refusals("refusal", kRefusalLinesPerSecond);
    refusals.line([&] {
      return "refused " + std::string(kEndpointNames[e]) + " proxy=" + quote(proxy) +
             " client=" + quote(client) + " code=" + std::string(reply::codeName(decision.code));
    });
  }
}

}  // namespace quaylock::access
