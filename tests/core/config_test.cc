#include "core/config.h"

#include <gtest/gtest.h>

namespace quaylock::core {
namespace {

TEST(ParseListenAddress, AcceptsHostAndNumericPort) {
  auto hp = parseListenAddress("0.0.0.0:8080");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "0.0.0.0");
  EXPECT_EQ(hp->port, 8080);
  EXPECT_EQ(parseListenAddress("0.0.0.0:0")->port, 0);
}

TEST(ParseListenAddress, RefusesWhatCannotBeListenedOn) {
  const struct {
    const char* address;
    const char* message;
  } cases[] = {
      {"0.0.0.0:127.0.0.1:8080", "listen tcp 0.0.0.0:127.0.0.1:8080: too many colons in address"},
      {"0.0.0.0:abc", "listen tcp 0.0.0.0:abc: unknown port abc"},
      {"0.0.0.0:99999", "listen tcp 0.0.0.0:99999: invalid port 99999"},
      {"0.0.0.0:-1", "listen tcp 0.0.0.0:-1: unknown port -1"},
      {"0.0.0.0:", "listen tcp 0.0.0.0:: missing port in address"},
  };
  for (const auto& c : cases) {
    auto hp = parseListenAddress(c.address);
    ASSERT_FALSE(hp.has_value()) << c.address;
    EXPECT_EQ(hp.error().message, c.message);
  }
}

// The environment is read once, here; "1" is the only value that switches.
TEST(ConfigFromEnvironment, ReadsEveryVariableOnce) {
  const char* names[] = {"PORT",   "DEBUG",       "DATA_DIR",       "GEO_DISABLE",
                         "GEO_DB", "PLUGIN_USER", "PLUGIN_PASSWORD"};
  for (const char* n : names) unsetenv(n);
  Config none = configFromEnvironment();
  EXPECT_EQ(none.listen_address, "0.0.0.0:7300");
  EXPECT_FALSE(none.debug || none.geo_disabled || none.authRequired());
  EXPECT_EQ(none.data_dir, "");

  setenv("PORT", "8080", 1);
  setenv("DEBUG", "1", 1);
  setenv("DATA_DIR", "/srv/q", 1);
  setenv("GEO_DISABLE", "1", 1);
  setenv("GEO_DB", "/srv/geo.mmdb", 1);
  setenv("PLUGIN_USER", "admin", 1);
  setenv("PLUGIN_PASSWORD", "pw", 1);
  const Config all = configFromEnvironment();
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(all.listen_address, "0.0.0.0:8080");
  EXPECT_TRUE(all.debug && all.geo_disabled && all.authRequired());
  EXPECT_EQ(all.data_dir, "/srv/q");
  EXPECT_EQ(all.geo_db, "/srv/geo.mmdb");
  EXPECT_EQ(all.plugin_user, "admin");
  EXPECT_EQ(all.plugin_password, "pw");

  for (const char* value : {"true", " 1", "01", "yes"}) {
    setenv("DEBUG", value, 1);
    setenv("GEO_DISABLE", value, 1);
    const Config other = configFromEnvironment();
    EXPECT_FALSE(other.debug) << value;
    EXPECT_FALSE(other.geo_disabled) << value;
  }
  unsetenv("DEBUG");
  unsetenv("GEO_DISABLE");
}

}  // namespace
}  // namespace quaylock::core
