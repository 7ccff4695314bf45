#include "core/reloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>

#include "base/eventually.h"
#include "geo/test_mmdb.h"
#include "store/files.h"

namespace quaylock::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quaylock-reload-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::trunc) << text;
  }

  // SetUp makes only the directory, so load() has to succeed here without a policy or settings
  // file.
  std::unique_ptr<store::Store> fileStore() {
    auto s = std::make_unique<store::Store>(
        std::make_unique<store::FileDocument>((dir_ / "policy.json").string()),
        std::make_unique<store::FileDocument>((dir_ / "settings.json").string()));
    EXPECT_TRUE(s->load());
    return s;
  }

  fs::path dir_;
};

std::string countryOf(const geo::LocalDatabase& db) {
  auto r = db.lookup(*addr::parseIP("81.2.69.160"), "81.2.69.160");
  return r ? r->country : r.error().message;
}

std::string fixture(const char* cc) {
  return std::string(R"({"networks": {"81.2.69.0/24": {"country": {"iso_code": ")") + cc +
         R"("}}}})";
}

// The periodic checks find a database renamed over the one in use and a
// hand-edited policy file.
TEST_F(ReloaderTest, PeriodicChecksPutChangesInUse) {
  const fs::path mmdb = dir_ / "geo.mmdb";
  testing::writeTestMmdb(mmdb, fixture("GB"));
  auto db = geo::LocalDatabase::open(mmdb.string());
  ASSERT_TRUE(db) << db.error().message;
  auto store = fileStore();
  Reloader reloader({.store = store.get(),
                     .database = db->get(),
                     .files_interval = 20ms,
                     .database_interval = 20ms});
  testing::writeTestMmdb(mmdb, fixture("FR"));
  write(dir_ / "policy.json", R"({"proxies":{"web":{}}})");
  EXPECT_TRUE(eventually([&] { return countryOf(**db) == "FR"; }));
  EXPECT_TRUE(eventually([&] { return store->snapshot()->find("web") != nullptr; }));
}

// The tick runs again and again, without a store or a database to watch.
TEST_F(ReloaderTest, TicksRepeat) {
  std::atomic<int> ticks = 0;
  Reloader reloader({.on_tick = [&] { ++ticks; }, .tick_interval = 10ms});
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
}

// SIGHUP reloads at once, without waiting for a check; SIGTERM and SIGINT
// reach on_stop, and none of them ends the process.
TEST_F(ReloaderTest, Signals) {
  auto store = fileStore();
  std::atomic<int> stops = 0;
  std::string last;
  // The hour between file checks keeps them out of this test, so new settings seen soon after the
  // write come from SIGHUP.
  Reloader reloader({.store = store.get(),
                     .files_interval = std::chrono::hours(1),
                     .on_stop = [&](std::string_view signal) {
                       // The string is written before the atomic count goes up, so a thread that
                       // sees the new count also sees the whole string.
                       last = signal;
                       ++stops;
                     }});
  write(dir_ / "settings.json", R"({"strictUnlisted":true})");
  ::raise(SIGHUP);
  EXPECT_TRUE(eventually([&] { return store->snapshot()->settings().settings().strict_unlisted; }));
  ::raise(SIGTERM);
  // ASSERT, not EXPECT: reading the string before the count has arrived could race with the
  // callback.
  ASSERT_TRUE(eventually([&] { return stops == 1; }));
  EXPECT_EQ(last, "SIGTERM");
  ::raise(SIGINT);
  ASSERT_TRUE(eventually([&] { return stops == 2; }));
  EXPECT_EQ(last, "SIGINT");
}

// A stop reaches on_stop while the reload SIGHUP asked for waits behind a
// change that holds the store's writer lock: the signals are answered
// where nothing waits for the lock.
TEST_F(ReloaderTest, StopIsNotHeldBehindAReload) {
  auto store = fileStore();
  std::latch editing(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto edit = [&](store::Draft&) {
    editing.count_down();
    released.wait();
  };
  std::promise<void> done;
  store->submit(edit, [&](store::StoreStatus) { done.set_value(); });
  editing.wait();  // the writer lock is held from here until released
  std::atomic<bool> hung_up = false;
  std::atomic<int> stops = 0;
  Reloader reloader({.store = store.get(),
                     .files_interval = std::chrono::hours(1),
                     .on_stop = [&](std::string_view) { ++stops; },
                     .on_hangup = [&] { hung_up = true; }});
  ::raise(SIGHUP);
  // Its reload comes next, and waits for the writer lock.
  EXPECT_TRUE(eventually([&] { return hung_up.load(); }));
  ::raise(SIGTERM);
  EXPECT_TRUE(eventually([&] { return stops == 1; })) << "SIGTERM waited for the reload";
  release.set_value();
  done.get_future().wait();
}

}  // namespace
}  // namespace quaylock::core
