// /readyz through a service's own metrics listener, at each step of its
// start and stop: it must not call the service ready before the policy is
// in force and the main socket bound, nor once a stop has begun.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/metrics.h"
#include "core/geolocation.h"
#include "core/service.h"
#include "http/test_client.h"

namespace quaylock::core {
namespace {

using http::testing::Client;

std::pair<int, std::string> getFrom(uint16_t port, std::string_view target) {
  Client client("127.0.0.1", port);
  if (!client.send(http::testing::get(target))) return {0, {}};
  auto reply = client.read();
  if (!reply) return {0, {}};
  return {reply->status, reply->body};
}

TEST(ReadinessTest, ReadyOnlyBetweenLoadAndBindAndStop) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quaylock-ready-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Config config;
  config.metrics_address = "127.0.0.1:0";
  config.geo_disabled = true;
  Result<Geolocation> geo = openGeolocation(config);
  ASSERT_TRUE(geo.has_value());
  {
    Service service(config, std::move(*geo),
                    {(dir / "proxy_ip_whitelist.json").string(), (dir / "settings.json").string()});
    ASSERT_TRUE(service.startMetrics().has_value());
    const uint16_t port = service.metricsPort();
    ASSERT_NE(port, 0);

    EXPECT_EQ(getFrom(port, "/healthz"), std::make_pair(200, std::string("ok\n")));
    EXPECT_EQ(getFrom(port, "/readyz"), std::make_pair(503, std::string("policy not loaded\n")));
    ASSERT_TRUE(service.load().has_value());
    EXPECT_EQ(getFrom(port, "/readyz"), std::make_pair(503, std::string("not listening\n")));
    service.registerRoutes();
    ASSERT_TRUE(service.bind({"127.0.0.1:0"}).has_value());
    EXPECT_EQ(getFrom(port, "/readyz"), std::make_pair(200, std::string("ready\n")));
    service.stop();
    EXPECT_EQ(getFrom(port, "/readyz"), std::make_pair(503, std::string("stopping\n")));
    EXPECT_EQ(getFrom(port, "/healthz").first, 200);
  }
  metrics::setEnabled(false);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quaylock::core
