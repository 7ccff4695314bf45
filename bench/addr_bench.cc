// Allowlist matching and peer address parsing: both run on every check. The
// compiled list is what decisions use; the entry-by-entry matcher is its
// reference, shown for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "addr/allowlist.h"
#include "addr/ip.h"

namespace {

using quaylock::addr::ipMatchesAllowlist;
using quaylock::addr::parseIPFromRemote;

// `n` entries, alternately single addresses and networks, none of which holds
// the probe: every check walks the whole list.
std::vector<std::string> makeList(int n, bool v6) {
  std::vector<std::string> list;
  for (int i = 0; i < n; ++i) {
    std::string text;
    if (v6) {
      // The index is written in decimal but stands in a hexadecimal group, so i = 10 gives
      // "2001:db8:10::2", whose third group is 0x10. The probe differs already in the second group
      // (db9 against db8).
      text = "2001:db8:" + std::to_string(i % 65536) + "::" + std::to_string(i % 9 + 1);
      // Odd entries replace the address just built: i = 11 ends as "2001:db8:11::/48".
      if (i % 2 == 1) text = "2001:db8:" + std::to_string(i % 65536) + "::/48";
    } else {
      text = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256);
      if (i % 2 == 1) text += "/32";
    }
    list.push_back(text);
  }
  return list;
}

void BM_ipMatchesAllowlist_v4(benchmark::State& state) {
  auto list = makeList(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(ipMatchesAllowlist("203.0.113.7", list));
  // Counts list entries, not calls, so the reported rate is per entry and can be compared across
  // list sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ipMatchesAllowlist_v4)->Arg(1)->Arg(100)->Arg(10000);

void BM_ipMatchesAllowlist_v6(benchmark::State& state) {
  auto list = makeList(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(ipMatchesAllowlist("2001:db9::7", list));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ipMatchesAllowlist_v6)->Arg(1)->Arg(100)->Arg(10000);

quaylock::addr::Allowlist compile(const std::vector<std::string>& texts) {
  quaylock::addr::Allowlist::Builder builder;
  for (const std::string& t : texts) builder.add(t);
  // build() is called on an rvalue, so the builder is given up here; each call starts with a fresh
  // one.
  return std::move(builder).build();
}

void BM_Allowlist_v4(benchmark::State& state) {
  const auto list = compile(makeList(static_cast<int>(state.range(0)), false));
  // Parsed outside the loop, so only the search is timed. The dereference needs a literal that
  // parses.
  const auto ip = *quaylock::addr::parseIP("203.0.113.7");
  for (auto _ : state) benchmark::DoNotOptimize(list.contains(ip));
}
BENCHMARK(BM_Allowlist_v4)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

void BM_Allowlist_v6(benchmark::State& state) {
  const auto list = compile(makeList(static_cast<int>(state.range(0)), true));
  const auto ip = *quaylock::addr::parseIP("2001:db9::7");
  for (auto _ : state) benchmark::DoNotOptimize(list.contains(ip));
}
BENCHMARK(BM_Allowlist_v6)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

void BM_Allowlist_compile(benchmark::State& state) {
  const auto texts = makeList(static_cast<int>(state.range(0)), false);
  // The texts are made beforehand; an iteration covers building the list and destroying it.
  for (auto _ : state) benchmark::DoNotOptimize(compile(texts));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Allowlist_compile)->Arg(10000);

void BM_parseIPFromRemote(benchmark::State& state) {
  static const char* const kInputs[] = {"203.0.113.7:5678", "[2001:db8::1]:443",
                                        "2001:0db8:0:0:0:0:0:1"};
  // The benchmark argument is an index into kInputs.
  const char* input = kInputs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(parseIPFromRemote(input));
  state.SetLabel(input);
}
// DenseRange includes both ends: 0, 1 and 2 select the three inputs. Change it together with the
// array.
BENCHMARK(BM_parseIPFromRemote)->DenseRange(0, 2);

}  // namespace
