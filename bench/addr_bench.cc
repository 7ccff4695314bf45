// Allowlist matching and peer address parsing: both run on every check. The
// compiled list is what decisions use; the entry-by-entry matcher is its
// reference, shown for comparison.
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "addr/allowlist.h"
#include "addr/client_ip.h"
#include "addr/ip.h"
#include "base/ascii.h"

namespace {

using quaylock::addr::ipMatchesAllowlist;
using quaylock::addr::parseIPFromRemote;

// `n` entries, alternately single addresses and networks, none of which holds
// the probe: every check walks the whole list.
std::vector<std::string> makeList(int n, bool v6) {
  // With `n` below 1 the loop never runs and the list is empty.
  std::vector<std::string> list;
  for (int i = 0; i < n; ++i) {
    std::string text;
    if (v6) {
      // Even entries keep this single address: i = 2 gives "2001:db8:2::3".
      text = "2001:db8:" + std::to_string(i % 65536) + "::" + std::to_string(i % 9 + 1);
      // Odd entries replace it with a network: i = 3 gives "2001:db8:3::/48". The prefix ends
      // after the third group, so no bits are set past it.
      if (i % 2 == 1) text = "2001:db8:" + std::to_string(i % 65536) + "::/48";
    } else {
      text = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256);
      // A /32 holds exactly one address, so odd entries go through prefix handling without
      // covering more than even ones.
      if (i % 2 == 1) text += "/32";
    }
    list.push_back(text);
  }
  return list;
}

void BM_ipMatchesAllowlist_v4(benchmark::State& state) {
  auto list = makeList(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(ipMatchesAllowlist("203.0.113.7", list));
  // Counts one item per entry per iteration, so the reported rate is per entry and can be compared
  // between list sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ipMatchesAllowlist_v4)->Arg(1)->Arg(100)->Arg(10000);

void BM_ipMatchesAllowlist_v6(benchmark::State& state) {
  auto list = makeList(static_cast<int>(state.range(0)), true);
  // The probe differs from every entry in its second group (db9, not db8), within the first 32
  // bits, so neither the addresses nor the /48 networks hold it.
  for (auto _ : state) benchmark::DoNotOptimize(ipMatchesAllowlist("2001:db9::7", list));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ipMatchesAllowlist_v6)->Arg(1)->Arg(100)->Arg(10000);

quaylock::addr::Allowlist compile(const std::vector<std::string>& texts) {
  quaylock::addr::Allowlist::Builder builder;
  for (const std::string& t : texts) builder.add(t);
  // build() is called on an rvalue, so the builder is given up here; it is local and not used
  // again.
  return std::move(builder).build();
}

void BM_Allowlist_v4(benchmark::State& state) {
  // Compiling the list and parsing the probe stay outside the loop, so only contains() is timed,
  // unlike the text matcher above, which is handed strings each time.
  const auto list = compile(makeList(static_cast<int>(state.range(0)), false));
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
  // The texts are made once; each iteration then times both building a compiled list from them and
  // destroying it.
  const auto texts = makeList(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(compile(texts));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Allowlist_compile)->Arg(10000);

void BM_parseIPFromRemote(benchmark::State& state) {
  static const char* const kInputs[] = {"203.0.113.7:5678", "[2001:db8::1]:443",
                                        "2001:0db8:0:0:0:0:0:1"};
  // The argument is an index into kInputs, so the DenseRange below must keep to its bounds.
  const char* input = kInputs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(parseIPFromRemote(input));
  state.SetLabel(input);
}
BENCHMARK(BM_parseIPFromRemote)->DenseRange(0, 2);

// A request head as a browser behind Caddy sends it, with the forwarded
// headers of each case last.
class Head final : public quaylock::HeaderLookup {
 public:
  explicit Head(std::vector<quaylock::HeaderField> forwarded)
      : fields_{{"Host", "app.example.com"},
                {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101"},
                {"Accept", "text/html,application/xhtml+xml"},
                {"Accept-Language", "en-GB,en;q=0.5"},
                {"Accept-Encoding", "gzip, deflate, br"},
                {"Cookie", "session=abc"},
                {"X-Forwarded-Proto", "https"},
                {"X-Forwarded-Host", "app.example.com"}} {
    fields_.insert(fields_.end(), forwarded.begin(), forwarded.end());
  }
  std::optional<std::string_view> header(std::string_view name) const override {
    for (const quaylock::HeaderField& f : fields_) {
      if (quaylock::equalsIgnoreCase(f.name, name)) return f.value;
    }
    return std::nullopt;
  }
  // The span points into fields_, so it is valid only while this Head lives.
  std::span<const quaylock::HeaderField> headerFields() const override { return fields_; }

 private:
  std::vector<quaylock::HeaderField> fields_;
};

void BM_clientIPFromForwardedHeaders(benchmark::State& state) {
  static const char* const kLabels[] = {"X-Real-IP", "X-Forwarded-For, one line",
                                        "X-Forwarded-For, two lines"};
  // Same order as kLabels: one argument picks both the case and its label.
  const std::vector<quaylock::HeaderField> kCases[] = {
      {{"X-Real-IP", "203.0.113.7"}},
      {{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}},
      {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "127.0.0.1"}},
  };
  const Head head(kCases[state.range(0)]);
  const auto trusted = compile({"127.0.0.1"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(quaylock::addr::clientIPFromForwardedHeaders(trusted, head));
  }
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_clientIPFromForwardedHeaders)->DenseRange(0, 2);

}  // namespace
