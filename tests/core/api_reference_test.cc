// The API reference the service serves at /api/openapi.json against the
// routes it really has: every route documented, every documented route
// there, each with the methods it answers. The pages ("/", "/login") and
// their assets are no part of the API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/eventually.h"
#include "base/metrics.h"
#include "core/geolocation.h"
#include "core/service.h"
#include "http/test_client.h"
#include "json/read.h"

namespace quaylock::core {
namespace {

using http::testing::Client;

// The methods probed on every route (HEAD aside: it is GET without a body).
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};

bool isPage(std::string_view path) {
  return path == "/" || path == "/login" || path.starts_with("/assets/");
}

std::optional<http::testing::Reply> ask(uint16_t port, std::string_view method,
                                        std::string_view path) {
  Client client("127.0.0.1", port);
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A GET brings no body on any route; the others an empty object, which no
  // route takes as a change.
  request +=
      method == "GET" ? "\r\n" : "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  if (!client.send(request)) return std::nullopt;
  return client.read();
}

class APIReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("quaylock-apiref-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    config_.metrics_address = "127.0.0.1:0";
    config_.geo_disabled = true;
    Result<Geolocation> geo = openGeolocation(config_);
    ASSERT_TRUE(geo.has_value());
    service_ = std::make_unique<Service>(
        config_, std::move(*geo),
        StorePaths{(dir_ / "proxy_ip_whitelist.json").string(), (dir_ / "settings.json").string()});
    ASSERT_TRUE(service_->startMetrics().has_value());
    ASSERT_TRUE(service_->load().has_value());
    service_->registerRoutes();
    ASSERT_TRUE(service_->bind({"127.0.0.1:0"}).has_value());
    const std::string& bound = service_->boundAddresses().front();
    port_ = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
    serving_ = std::thread([this] { (void)service_->serve(); });
    // Connections are taken once serve() has begun.
    ASSERT_TRUE(testing::eventually([&] { return Client("127.0.0.1", port_).connected(); }));
  }
  void TearDown() override {
    if (service_) service_->stop();
    if (serving_.joinable()) serving_.join();
    service_.reset();
    metrics::setEnabled(false);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  Config config_;
  std::unique_ptr<Service> service_;
  std::thread serving_;
  uint16_t port_ = 0;
};

TEST_F(APIReferenceTest, DocumentsExactlyTheRoutesAndMethodsServed) {
  const std::optional<http::testing::Reply> served = ask(port_, "GET", "/api/openapi.json");
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->status, 200);
  EXPECT_EQ(served->header("Content-Type"), "application/json");
  EXPECT_EQ(served->header("Cache-Control"), "public, max-age=3600");
  Result<boost::json::value> doc = json::parseFirst(served->body);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const boost::json::object& paths = doc->at("paths").as_object();

  // Documented: path -> methods, and whether the path names its own server.
  std::map<std::string, std::set<std::string>> documented;
  std::set<std::string> own_server;
  for (const auto& [path, item] : paths) {
    std::set<std::string>& methods = documented[std::string(path)];
    for (std::string_view method : kMethods) {
      std::string lower(method);
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      if (item.as_object().contains(lower)) methods.insert(std::string(method));
    }
    if (item.as_object().contains("servers")) own_server.insert(std::string(path));
  }

  // Served: the main listener's routes, then the metrics listener's.
  std::map<std::string, uint16_t> served_paths;
  for (const std::string& path : service_->router().paths()) {
    if (!isPage(path)) served_paths[path] = port_;
  }
  std::set<std::string> metrics_paths;
  for (const std::string& path : service_->metricsRouter().paths()) {
    ASSERT_FALSE(served_paths.contains(path)) << path;
    served_paths[path] = service_->metricsPort();
    metrics_paths.insert(path);
  }
  EXPECT_EQ(own_server, metrics_paths) << "the metrics routes name their own server";
  for (const auto& [path, port] : served_paths) {
    EXPECT_TRUE(documented.contains(path)) << path << " is served but not documented";
  }
  for (const auto& [path, methods] : documented) {
    SCOPED_TRACE(path);
    auto it = served_paths.find(path);
    if (it == served_paths.end()) {
      ADD_FAILURE() << path << " is documented but not served";
      continue;
    }
    EXPECT_FALSE(methods.empty());
    // Answered: every method the route does not refuse with 405.
    std::set<std::string> answered;
    for (std::string_view method : kMethods) {
      const std::optional<http::testing::Reply> reply = ask(it->second, method, path);
      ASSERT_TRUE(reply.has_value()) << method;
      // The router's own 404, for a path it does not have; a handler's
      // (revoking a key that does not exist) is its JSON reply.
      EXPECT_FALSE(reply->status == 404 && reply->body == "404 page not found\n") << method;
      if (reply->status != 405) answered.insert(std::string(method));
    }
    for (const std::string& method : methods) {
      EXPECT_TRUE(answered.contains(method)) << method << " is documented but refused";
    }
    // A route that answers every method alike is documented by the ones
    // meant; one that refuses some, by exactly those it answers.
    if (answered.size() < std::size(kMethods)) {
      EXPECT_EQ(methods, answered);
    }
  }
}

}  // namespace
}  // namespace quaylock::core
