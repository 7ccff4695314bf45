// The connection decision as frps asks it for every user connection: a rule
// with its allowlist on and no geolocation. Each iteration takes the current
// snapshot, as a request does, and decides on it; the cost should not grow
// with the size of the list.
#include <benchmark/benchmark.h>

#include <string>

#include "access/decision.h"
#include "base/config.h"
#include "store/store.h"

namespace {

namespace access = quaylock::access;
namespace store = quaylock::store;

constexpr char kProxy[] = "web";
constexpr char kListed[] = "203.0.113.7";
constexpr char kListedRemote[] = "203.0.113.7:51234";
constexpr char kUnlistedRemote[] = "192.0.2.1:51234";

// None of these rules restricts by country, so every decision is final at
// once: a verdict that asks for a country is a fault.
access::Verdict checkUserConn(const store::Store& s, const char* remote) {
  static const quaylock::Config config;
  return access::decide({.endpoint = access::Endpoint::kFrp, .proxy = kProxy, .client = remote},
                        *s.snapshot(), config);
}

// `n` entries, alternately single addresses and networks; only the last holds
// kListed, so a listed address walks the whole list.
store::AllowEntries makeList(int n) {
  store::AllowEntries list;
  list.reserve(n);
  for (int i = 0; i + 1 < n; ++i) {
    std::string text =
        i % 2 == 0 ? "198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)
                   : "10." + std::to_string(i % 256) + ".0.0/16";
    list.push_back({std::move(text), quaylock::Time{}, "Somewhere"});
  }
  list.push_back({kListed, quaylock::Time{}, "Somewhere"});
  return list;
}

// Ten networks that hold neither probe address.
store::AllowEntries makeGlobalList(int first_octet) {
  store::AllowEntries list;
  for (int i = 0; i < 10; ++i) {
    list.push_back(
        {std::to_string(first_octet) + "." + std::to_string(i) + ".0.0/16", quaylock::Time{}, ""});
  }
  return list;
}

void fillStore(store::Store& s, int n) {
  store::ProxyRule rule;
  rule.ips = makeList(n);
  rule.token = std::string(48, 'a');
  rule.ip_allowlist = true;
  rule.caddy_auth = true;
  store::RuleMap rules;
  rules.emplace(kProxy, std::move(rule));
  s.replaceRules(std::move(rules));
}

void run(benchmark::State& state, const store::Store& s, const char* remote, bool want_reject) {
  const access::Verdict first = checkUserConn(s, remote);
  if (!first.decision || first.decision->allows() == want_reject) {
    state.SkipWithError("unexpected decision");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(checkUserConn(s, remote));
}

void BM_checkUserConn_listed(benchmark::State& state) {
  store::Store s;
  fillStore(s, static_cast<int>(state.range(0)));
  run(state, s, kListedRemote, false);
}
BENCHMARK(BM_checkUserConn_listed)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

void BM_checkUserConn_unlisted(benchmark::State& state) {
  store::Store s;
  fillStore(s, static_cast<int>(state.range(0)));
  run(state, s, kUnlistedRemote, true);
}
BENCHMARK(BM_checkUserConn_unlisted)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

// The admin list is walked before every rule and the trusted list for rules
// behind the forward-auth check; compare with BM_checkUserConn_listed.
void BM_checkUserConn_globalLists(benchmark::State& state) {
  store::Store s;
  fillStore(s, static_cast<int>(state.range(0)));
  s.replaceSettings({.admin_ips = makeGlobalList(172), .trusted_proxies = makeGlobalList(100)});
  run(state, s, kListedRemote, false);
}
BENCHMARK(BM_checkUserConn_globalLists)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

}  // namespace
