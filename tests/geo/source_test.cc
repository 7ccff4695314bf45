#include "geo/source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "test_mmdb.h"

namespace quaylock::geo {
namespace {

namespace fs = std::filesystem;
using quaylock::testing::writeTestMmdb;

// The whole view in one line, to compare in one step.
std::string said(const SourceView& v) {
  return std::string(v.source) + " file=" + v.file + " built=" + v.built + " host=" + v.host;
}

// A country database whose metadata says it was built at `epoch`.
std::string builtAt(long epoch) {
  return R"({"build_epoch": )" + std::to_string(epoch) +
         R"(, "networks": {"81.2.69.0/24": {"country": {"iso_code": "GB"}}}})";
}

TEST(ViewSourceTest, ServiceShowsOnlyHostAndPort) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"", "ipapi.co"},  // the default service
      {"https://geo.example.net", "geo.example.net"},
      {"https://geo.example.net/", "geo.example.net"},
      {"https://geo.example.net:8443", "geo.example.net:8443"},
      {"https://user:secret@geo.example.net:8443/v1/lookup?key=abc#frag", "geo.example.net:8443"},
      {"https://token@geo.example.net/path", "geo.example.net"},
      {"https://127.0.0.1:9/", "127.0.0.1:9"},
      {"https://[2001:db8::1]:8443/geo", "[2001:db8::1]:8443"},
      {"https://[::1]/", "[::1]"},
      // Not a URL the client can ask: nothing of it is shown.
      {"geo.example.net/key=abc", ""},
      {"https://", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(said(viewSource(false, nullptr, c.url)),
              std::string("service file= built= host=") + c.host)
        << c.url;
  }
}

// Runs with the local time zone fourteen hours ahead of UTC, where a
// database built late in a UTC day was built on the next local day.
class DatabaseSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quaylock-source-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "QL-14", 1);  // POSIX form: UTC+14
    ::tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<std::string> old_tz_;
};

TEST_F(DatabaseSourceTest, DatabaseShowsItsNameAndTheBuildDateOfTheFileInUse) {
  const fs::path path = dir_ / "GeoLite2-Country.mmdb";
  // 2026-11-02 23:59:59 UTC.
  writeTestMmdb(path, builtAt(1793663999));
  auto db = LocalDatabase::open(path.string());
  ASSERT_TRUE(db) << db.error().message;
  const std::string url = "https://user:pw@geo.example.net/";
  EXPECT_EQ(said(viewSource(false, db->get(), url)),
            "database file=GeoLite2-Country.mmdb built=2026-11-02 host=");

  // Swapped by a reload: the new file's date, read at each view.
  writeTestMmdb(path, builtAt(1800000000));  // 2027-01-15
  ASSERT_TRUE((*db)->reload());
  EXPECT_EQ(said(viewSource(false, db->get(), url)),
            "database file=GeoLite2-Country.mmdb built=2027-01-15 host=");

  // Turned off wins over both sources.
  EXPECT_EQ(said(viewSource(true, db->get(), url)), "off file= built= host=");
  EXPECT_EQ(said(viewSource(true, nullptr, url)), "off file= built= host=");
}

}  // namespace
}  // namespace quaylock::geo
