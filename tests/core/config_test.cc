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

}  // namespace
}  // namespace quaylock::core
