// One lookup in the local geolocation database (GEO_DB), as a country check
// makes it: in the file alone, and through the Locator with the address
// checks every source makes. Runs on a generated city database of 16,384
// networks, or on the file named by BENCH_GEO_DB (a real database; its
// probe addresses are then whatever it holds for them).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/context.h"
#include "geo/local_db.h"
#include "geo/local_locator.h"

namespace {

namespace fs = std::filesystem;
namespace geo = quaylock::geo;

const fs::path kScript =
    fs::path(__FILE__).parent_path() / ".." / "tests" / "geo" / "make_test_mmdb.pl";

// City records for 16,384 /20 networks spread over the IPv4 space, plus the
// probe address's network.
std::string makeDatabase(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path fixture = dir / "fixture.json", out = dir / "bench.mmdb";
  {
    std::ofstream f(fixture);
    f << R"({"database_type": "Bench-City", "networks": {)";
    for (int i = 0; i < 16384; ++i) {
      int a = 1 + i / 128 % 200, b = i % 128 * 2, c = i / 25600 * 16;
      f << '"' << a << '.' << b << '.' << c << ".0/20\": "
        << R"({"country": {"iso_code": "DE", "names": {"en": "Germany", "de": "Deutschland",)"
        << R"( "fr": "Allemagne", "ja": "ドイツ"}}, "city": {"names": {"en": "City )" << i
        << R"(", "de": "Stadt"}}, "subdivisions": [{"iso_code": "BE", "names": {"en": "Region"}}]},)";
    }
    f << R"("203.0.113.0/24": {"country": {"iso_code": "DE", "names": {"en": "Germany"}},)"
      << R"( "city": {"names": {"en": "Berlin"}}}}})";
  }
  std::string cmd =
      "perl '" + kScript.string() + "' '" + out.string() + "' '" + fixture.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  return out.string();
}

geo::LocalDatabase& database() {
  static std::unique_ptr<geo::LocalDatabase> db = [] {
    const char* given = std::getenv("BENCH_GEO_DB");
    std::string path = given != nullptr && *given != '\0'
                           ? std::string(given)
                           : makeDatabase(fs::temp_directory_path() /
                                          ("quaylock-geo-bench-" + std::to_string(getpid())));
    auto opened = geo::LocalDatabase::open(path);
    if (!opened) throw std::runtime_error(opened.error().message);
    if (given == nullptr || *given == '\0') fs::remove_all(fs::path(path).parent_path());
    return std::move(*opened);
  }();
  return *db;
}

void BM_DatabaseLookup(benchmark::State& state) {
  geo::LocalDatabase& db = database();
  const quaylock::addr::IP ip = *quaylock::addr::parseIP("203.0.113.20");
  for (auto _ : state) benchmark::DoNotOptimize(db.lookup(ip, "203.0.113.20"));
}
BENCHMARK(BM_DatabaseLookup);

void BM_DatabaseLookupMiss(benchmark::State& state) {
  geo::LocalDatabase& db = database();
  const quaylock::addr::IP ip = *quaylock::addr::parseIP("2001:db8::1");
  for (auto _ : state) benchmark::DoNotOptimize(db.lookup(ip, "2001:db8::1"));
}
BENCHMARK(BM_DatabaseLookupMiss);

// What a country check pays: address text in, country and label out.
void BM_LocatorLookup(benchmark::State& state) {
  geo::LocalLocator locator(database());
  const quaylock::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(locator.locateAtOnce(ctx, "203.0.113.20"));
}
BENCHMARK(BM_LocatorLookup);

}  // namespace
