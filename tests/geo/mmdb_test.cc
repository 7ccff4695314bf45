#include "geo/mmdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "geo/disabled.h"
#include "geo/local_db.h"
#include "geo/local_locator.h"
#include "test_mmdb.h"

namespace quaylock::geo {
namespace {

namespace fs = std::filesystem;
using quaylock::testing::kCityFixture;
using quaylock::testing::writeTestMmdb;

std::string fixture(const std::string& net, const std::string& country) {
  return R"({"networks": {")" + net + R"(": {"country": {"iso_code": ")" + country + R"("}}}})";
}

std::string said(const Result<Location>& r) {
  return r ? r->country + "|" + r->label : "error: " + r.error().message;
}

std::string said(const Result<MmdbPlace>& r) {
  return r ? r->country + "|" + r->label : "error: " + r.error().message;
}

addr::IP ip(const char* text) { return *addr::parseIP(text); }

class MmdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quaylock-mmdb-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(MmdbTest, LooksUpCountryAndLabelLikeTheOnlineService) {
  writeTestMmdb(path("city.mmdb"), kCityFixture);
  auto db = LocalDatabase::open(path("city.mmdb"));
  ASSERT_TRUE(db) << db.error().message;
  LocalLocator locator(**db);
  Context ctx;
  struct Case {
    const char* ip;
    const char* want;
  };
  const Case cases[] = {
      // City, first subdivision and country, in English.
      {"81.2.69.160", "GB|London, England, United Kingdom"},
      {" 81.2.69.1 ", "GB|London, England, United Kingdom"},
      {"::ffff:81.2.69.160", "GB|London, England, United Kingdom"},
      // A subdivision named like its city is left out.
      {"2001:db8:1::5", "DE|Berlin, Germany"},
      // Country databases: the country alone.
      {"89.160.20.112", "SE|Sweden"},
      {"2a02:cf40::1", "FR|France"},
      // Only the registered country.
      {"175.16.199.7", "CN|China"},
      // Codes are trimmed and upper-cased; the label keeps the code as stored.
      {"216.160.83.56", "US|us"},
      {"67.43.156.1", "error: IP 67.43.156.1 has no country in city.mmdb"},
      {"8.8.8.8", "error: IP 8.8.8.8 not found in city.mmdb"},
      {"2001:db8:2::1", "error: IP 2001:db8:2::1 not found in city.mmdb"},
      // What every source refuses before looking.
      {"  ", "error: empty IP"},
      {"10.0.0.1", "error: IP 10.0.0.1 is not a public routable address"},
      {"::ffff:192.168.1.1", "error: IP ::ffff:192.168.1.1 is not a public routable address"},
      {"1.2.3.4/24",
       "error: invalid IP: ParseAddr(\"1.2.3.4/24\"): unexpected character (at \"/24\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(said(locator.locateAtOnce(ctx, c.ip)), c.want) << c.ip;

  // With GEO_DISABLE=1 the service answers through a locator that fails
  // every lookup with this message, whatever the source.
  DisabledLocator disabled;
  EXPECT_TRUE(disabled.disabled());
  EXPECT_FALSE(locator.disabled());
  EXPECT_EQ(said(disabled.locateAtOnce(ctx, "81.2.69.160")), "error: geo disabled (GEO_DISABLE=1)");
}

TEST_F(MmdbTest, ReadsTheFlatLayoutOfFreeCountryAndCityDatabases) {
  writeTestMmdb(path("flat.mmdb"), R"({"ip_version": 4, "types": {"city": "utf8_string"},
    "networks": {"81.2.69.0/24": {"country_code": "gb", "city": "London", "state1": "England"},
                 "89.160.20.0/24": {"country_code": "SE"}}})");
  auto file = MmdbFile::open(path("flat.mmdb"));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(said((*file)->lookup(ip("81.2.69.160"), "81.2.69.160")), "GB|London, England, gb");
  EXPECT_EQ(said((*file)->lookup(ip("89.160.20.1"), "89.160.20.1")), "SE|SE");
  // An IPv4-only database holds no IPv6 address.
  EXPECT_EQ(said((*file)->lookup(ip("2a02:cf40::1"), "2a02:cf40::1")),
            "error: IP 2a02:cf40::1 not found in flat.mmdb");
}

TEST_F(MmdbTest, RefusesFilesThatCannotBeUsed) {
  writeTestMmdb(path("good.mmdb"), kCityFixture);
  std::ofstream(path("empty.mmdb")).flush();
  std::ofstream(path("text.mmdb")) << "country,code\n1.2.3.0/24,DE\n";
  // A damaged search tree behind intact metadata.
  fs::copy_file(path("good.mmdb"), path("tree.mmdb"));
  {
    std::fstream f(path("tree.mmdb"), std::ios::in | std::ios::out | std::ios::binary);
    f.write(std::string(600, '\xff').data(), 600);
  }
  fs::create_directory(path("dir.mmdb"));
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"missing.mmdb", ": No such file or directory"},
      {"empty.mmdb", ": not a valid MaxMind DB file"},
      {"text.mmdb", ": not a valid MaxMind DB file"},
      {"tree.mmdb", ": corrupt database"},
      {"dir.mmdb", ": not a regular file"},
  };
  for (const Case& c : cases) {
    auto file = MmdbFile::open(path(c.file.c_str()));
    ASSERT_FALSE(file) << c.file;
    EXPECT_EQ(file.error().message.rfind(path(c.file.c_str()) + c.want, 0), 0u)
        << file.error().message;
  }
}

TEST_F(MmdbTest, ReloadSwapsInAChangedFileAndKeepsTheOldOneOnFailure) {
  const std::string db_path = path("geo.mmdb");
  writeTestMmdb(db_path, fixture("81.2.69.0/24", "GB"));
  auto opened = LocalDatabase::open(db_path);
  ASSERT_TRUE(opened) << opened.error().message;
  LocalDatabase& db = **opened;
  const addr::IP probe = ip("81.2.69.160");

  auto unchanged = db.reloadIfChanged();
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);

  // A lookup that holds the old file keeps answering from it after the swap.
  std::shared_ptr<const MmdbFile> in_progress = db.current();
  writeTestMmdb(db_path, fixture("81.2.69.0/24", "FR"));
  auto changed = db.reloadIfChanged();
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_TRUE(*changed);
  EXPECT_EQ(said(db.lookup(probe, "x")), "FR|FR");
  EXPECT_EQ(said(in_progress->lookup(probe, "x")), "GB|GB");
  in_progress.reset();

  // A bad file is reported once and the good one stays in use.
  std::ofstream(db_path + ".tmp") << "not a database";
  fs::rename(db_path + ".tmp", db_path);
  auto bad = db.reloadIfChanged();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("not a valid MaxMind DB file"), std::string::npos);
  auto again = db.reloadIfChanged();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(db.reload());  // a forced reload still refuses it
  EXPECT_EQ(said(db.lookup(probe, "x")), "FR|FR");

  // So does a file that is gone for a while.
  fs::remove(db_path);
  EXPECT_FALSE(db.reloadIfChanged());
  auto still_gone = db.reloadIfChanged();
  ASSERT_TRUE(still_gone);
  EXPECT_FALSE(*still_gone);
  EXPECT_EQ(said(db.lookup(probe, "x")), "FR|FR");

  writeTestMmdb(db_path, fixture("81.2.69.0/24", "SE"));
  auto fixed = db.reloadIfChanged();
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_TRUE(*fixed);
  EXPECT_EQ(said(db.lookup(probe, "x")), "SE|SE");
}

TEST_F(MmdbTest, LookupsRunWhileTheFileIsSwapped) {
  const std::string a = path("a.mmdb"), b = path("b.mmdb"), db_path = path("geo.mmdb");
  writeTestMmdb(a, fixture("81.2.69.0/24", "GB"));
  writeTestMmdb(b, fixture("81.2.69.0/24", "FR"));
  fs::copy_file(a, db_path);
  auto opened = LocalDatabase::open(db_path);
  ASSERT_TRUE(opened);
  LocalDatabase& db = **opened;

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto r = db.lookup(ip("81.2.69.160"), "x");
        if (!r || (r->country != "GB" && r->country != "FR")) wrong.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    fs::copy_file(i % 2 ? a : b, db_path + ".tmp", fs::copy_options::overwrite_existing);
    fs::rename(db_path + ".tmp", db_path);
    EXPECT_TRUE(db.reload());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quaylock::geo
