// Counts the instructions of one decision with callgrind, which gives the
// same figure on a busy or an idle machine. Runs decideOnce() on the load
// benchmark's fixture (a 20-entry allowlist, the matching entry last, the
// allow case) and is meant to run as
//   valgrind --tool=callgrind --toggle-collect='*decideOnce*' decision_count
// bench/count.sh does that and divides by the number of calls.
#include <cstdio>
#include <string>

#include "access/decision.h"
#include "base/config.h"
#include "store/store.h"

namespace {

namespace store = quaylock::store;

constexpr int kCalls = 1000;

// What a request does: take the current snapshot, decide on it. The rule
// restricts no country, so the decision is final at once.
[[gnu::noinline]] bool decideOnce(const store::Store& s, const quaylock::Config& config) {
  const quaylock::access::Verdict verdict =
      quaylock::access::decide({.endpoint = quaylock::access::Endpoint::kFrp,
                                .proxy = "web",
                                .client = "203.0.113.20:51234"},
                               *s.snapshot(), config);
  return verdict.decision && verdict.decision->allows();
}

}  // namespace

int main() {
  store::ProxyRule rule;
  for (int i = 1; i < 20; ++i) rule.ips.push_back({"198.51.100." + std::to_string(i), {}, ""});
  rule.ips.push_back({"203.0.113.20", {}, ""});
  rule.ip_whitelist = true;
  rule.caddy_auth = true;
  store::Store s;
  store::RuleMap rules;
  rules.emplace("web", std::move(rule));
  s.replaceRules(std::move(rules));
  s.replaceSettings({.trusted_proxies = {{"127.0.0.1", {}, ""}}});
  const quaylock::Config config;
  int allowed = 0;
  for (int i = 0; i < kCalls; ++i) allowed += decideOnce(s, config);
  std::printf("%d %d\n", kCalls, allowed);
  return allowed == kCalls ? 0 : 1;
}
