// What a sign-in with an account costs: one Argon2id verify (the same for a
// name that does not exist), and a TOTP check. The verify's time and the
// memory it holds are the price every sign-in pays (accounts/password.h).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "accounts/accounts.h"
#include "accounts/password.h"
#include "accounts/totp.h"

namespace {

namespace accounts = quaylock::accounts;

void BM_VerifyPassword(benchmark::State& state) {
  if (!accounts::initCrypto()) return state.SkipWithError("libsodium");
  const std::string hash = accounts::hashPassword("correct horse battery").value();
  const accounts::Accounts list({{.name = "alice", .password = hash}});
  const char* name = state.range(0) == 0 ? "alice" : "nobody";
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.verifyPassword(name, "correct horse battery"));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
// 0: a known name, 1: an unknown one (verified against the dummy hash).
BENCHMARK(BM_VerifyPassword)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TotpVerify(benchmark::State& state) {
  const std::vector<uint8_t> secret(20, 7);
  accounts::MemoryUsedSteps used;
  accounts::TotpVerifier verifier(used);
  const std::string wrong = "000000";
  for (auto _ : state) {
    benchmark::DoNotOptimize(verifier.verify("alice", secret, wrong, 1'700'000'000));
  }
}
BENCHMARK(BM_TotpVerify);

}  // namespace
