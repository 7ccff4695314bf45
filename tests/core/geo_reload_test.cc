/*
 * Checks that a database file replaced on disk comes into use while the process runs. The reloader
 * polls the opened file every 20 ms, a second file takes over its path, and lookups through the
 * same database object are repeated until the country changes or 30 s pass.
 */
#include "core/geo_reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "geo/test_mmdb.h"

namespace quaylock::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed lookup gives its error text, so a failed comparison shows the cause.
std::string countryOf(const geo::LocalDatabase& db) {
  auto r = db.lookup(*addr::parseIP("81.2.69.160"), "81.2.69.160");
  return r ? r->country : r.error().message;
}

// The periodic check finds a file renamed over the one in use.
TEST(GeoReloader, PutsAChangedFileInUse) {
  const fs::path dir = fs::temp_directory_path() / ("quaylock-reload-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "geo.mmdb";
  auto fixture = [](const char* cc) {
    return std::string(R"({"networks": {"81.2.69.0/24": {"country": {"iso_code": ")") + cc +
           R"("}}}})";
  };
  testing::writeTestMmdb(path, fixture("GB"));
  auto db = geo::LocalDatabase::open(path.string());
  ASSERT_TRUE(db) << db.error().message;
  {
    // Destroyed at the end of this block, before the directory it checks is removed.
    GeoReloader reloader(**db, 20ms);
    testing::writeTestMmdb(path, fixture("FR"));
    for (auto end = std::chrono::steady_clock::now() + 30s;
         countryOf(**db) != "FR" && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(countryOf(**db), "FR");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quaylock::core
