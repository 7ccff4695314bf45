#include "geo/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/log.h"
#include "fake_geo_service.h"

namespace quaylock::geo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeGeoService;
using testing::TestPKI;

// The service script is found beside this source file, so the source tree must still be at the
// path the compiler was given.
const std::filesystem::path kTestDir = std::filesystem::path(__FILE__).parent_path();
// Most connections the client keeps open to the service at once.
constexpr int kConnectionBound = 32;

// A clock the tests move by hand, so that lifetimes can be crossed at once.
class FakeClock {
 public:
  // The offset is atomic, so a lookup on another thread can read the time while the test moves it.
  Client::Clock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  // Real time is read once only. After that the clock stands still between calls to advance(),
  // which lets a test stop exactly 1 ns before an expiry.
  Client::Clock::time_point base_ = Client::Clock::now();
  std::atomic<int64_t> offset_{0};
};

// Flattens both outcomes to one string for comparison: country DE with label "Berlin, Germany"
// gives "ok DE Berlin, Germany", while a failure gives its bare message.
std::string message(const Result<Location>& r) {
  return r ? "ok " + r->country + " " + r->label : r.error().message;
}

class GeoClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libcurl takes proxies from such variables, and a proxy would come between the client and the
    // loopback service.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      unsetenv(v);
    }
    // The process id keeps runs going on at the same time out of each other's directories.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("quaylock-geo-test-" + std::to_string(getpid())));
    // The certificates must be on disk before the service starts, as it gets their paths on its
    // command line.
    pki_ = new TestPKI(TestPKI::make(*dir_ / "trusted", "quaylock test CA"));
    fake_ = new FakeGeoService((kTestDir / "fake_geo_service.py").string(), *pki_);
  }
  static void TearDownTestSuite() {
    // The service is stopped before its certificates are removed, and dir_ is freed last because
    // remove_all still reads it.
    delete fake_;
    delete pki_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // The process outlives each test, so its counts must not. A test that expects 0 requests in
  // total would otherwise see those of the tests before it.
  void SetUp() override { fake_->reset(); }

  // A client of the fake service, trusting its CA unless told another.
  std::unique_ptr<Client> makeClient(std::chrono::milliseconds timeout = 10s, size_t limit = 1000,
                                     std::string ca_file = {}) {
    ClientOptions o;
    o.base_url = fake_->baseURL();
    // An empty ca_file selects the shared CA, the one that signed the service's certificate.
    o.ca_file = ca_file.empty() ? pki_->ca_cert.string() : ca_file;
    o.timeout = timeout;
    o.cache_limit = limit;
    // The clock is reached through the fixture, so a client must not outlive its test; the tests
    // keep it in a local variable.
    o.now = [this] { return clock_.now(); };
    return std::make_unique<Client>(std::move(o));
  }

  static std::string path(const std::string& addr) { return "/" + addr + "/json/"; }

  // These three are made in SetUpTestSuite and deleted in TearDownTestSuite, which fixes the order
  // in which they go.
  static inline std::filesystem::path* dir_ = nullptr;
  static inline TestPKI* pki_ = nullptr;
  static inline FakeGeoService* fake_ = nullptr;
  // GoogleTest builds a new fixture object for each test, so time moved in one test does not reach
  // the next.
  FakeClock clock_;
  // Has no cancel condition, for lookups whose caller waits to the end.
  Context never_;
};

TEST_F(GeoClientTest, ReadsCountryAndLabelAndCachesSuccessForADay) {
  struct Case {
    const char* ip;
    const char* path;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {" 8.8.8.8 ", "/8.8.8.8/json/",
       R"({"country_code":" de ","country_name":"Germany","region":"Berlin","city":"Berlin"})",
       "ok DE Berlin, Germany"},
      {"100.64.0.1", "/100.64.0.1/json/",
       R"({"city":"","region":"California","country_code":"US"})", "ok US California, US"},
      {"192.0.2.1", "/192.0.2.1/json/",
       R"({"city":"Berlin","region":"BERLIN","country_name":"Germany","country_code":"DE"})",
       "ok DE Berlin, Germany"},
      {"255.255.255.255", "/255.255.255.255/json/", R"({"country_code":"fr","ip":[1]} trailing)",
       "ok FR fr"},
      {"2001:db8::1", "/[2001:db8::1]/json/", R"({"country_code":"NL","city":" Amsterdam "})",
       "ok NL Amsterdam, NL"},
      {"2001:0DB8:0:0:0:0:0:2", "/[2001:db8::2]/json/", R"({"country_code":"NL"})", "ok NL NL"},
      {"::ffff:8.8.4.4", "/[::ffff:8.8.4.4]/json/", R"({"country_code":"US"})", "ok US US"},
  };
  auto client = makeClient();
  for (const Case& c : cases) fake_->route(c.path, 200, c.body);

  log::setDebugEnabled(true);
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases)
    EXPECT_EQ(message(client->locateAndWait(never_, c.ip)), c.want) << c.ip;
  clock_.advance(24h - 1ns);
  for (const Case& c : cases)
    EXPECT_EQ(message(client->locateAndWait(never_, c.ip)), c.want) << c.ip;
  std::string logged = ::testing::internal::GetCapturedStderr();
  log::setDebugEnabled(false);

  for (const Case& c : cases) {
    EXPECT_EQ(fake_->count(c.path), 1) << c.path;
    EXPECT_EQ(fake_->userAgent(c.path), "quaylock/1.0");
  }
  // One debug line per request, none for answers from the cache.
  EXPECT_NE(logged.find("[DEBUG] geo 8.8.8.8 -> DE loc=\"Berlin, Germany\"\n"), std::string::npos)
      << logged;
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("[DEBUG] geo ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, std::size(cases));

  clock_.advance(1ns);  // 24 hours after the first requests: expired
  EXPECT_EQ(message(client->locateAndWait(never_, "8.8.8.8")), "ok DE Berlin, Germany");
  EXPECT_EQ(fake_->count("/8.8.8.8/json/"), 2);
}

TEST_F(GeoClientTest, RefusesWithoutAnyRequest) {
  struct Case {
    const char* ip;
    const char* want;
  };
  const Case cases[] = {
      {"", "empty IP"},
      {" \t ", "empty IP"},
      {"banana", "invalid IP: ParseAddr(\"banana\"): unable to parse IP"},
      {"1.2.3", "invalid IP: ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4/24", "invalid IP: ParseAddr(\"1.2.3.4/24\"): unexpected character (at \"/24\")"},
      {" 10.0.0.1 ", "IP 10.0.0.1 is not a public routable address"},
      {"172.16.5.4", "IP 172.16.5.4 is not a public routable address"},
      {"192.168.1.1", "IP 192.168.1.1 is not a public routable address"},
      {"127.0.0.1", "IP 127.0.0.1 is not a public routable address"},
      {"169.254.1.1", "IP 169.254.1.1 is not a public routable address"},
      {"224.0.0.1", "IP 224.0.0.1 is not a public routable address"},
      {"0.0.0.0", "IP 0.0.0.0 is not a public routable address"},
      {"::", "IP :: is not a public routable address"},
      {"::1", "IP ::1 is not a public routable address"},
      {"fe80::1", "IP fe80::1 is not a public routable address"},
      {"fe80::1%eth0", "IP fe80::1%eth0 is not a public routable address"},
      {"fd00::1", "IP fd00::1 is not a public routable address"},
      {"ff02::1", "IP ff02::1 is not a public routable address"},
      {"::ffff:192.168.1.1", "IP ::ffff:192.168.1.1 is not a public routable address"},
      {"::FFFF:127.0.0.1", "IP ::FFFF:127.0.0.1 is not a public routable address"},
      // A zone names a local interface: never looked up, never part of a URL.
      {"2001:db8::1%eth0", "IP 2001:db8::1%eth0 is not a public routable address"},
      {"2001:db8::2%2F..%2F..%2Fadmin%3Fx%3D",
       "IP 2001:db8::2%2F..%2F..%2Fadmin%3Fx%3D is not a public routable address"},
  };
  auto client = makeClient();
  auto expected = [](std::string want) {
    size_t at = want.find("PORT");
    if (at != std::string::npos) want.replace(at, 4, std::to_string(fake_->port()));
    return want;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(client->locateAndWait(never_, c.ip)), expected(c.want)) << c.ip;
  }
  EXPECT_EQ(fake_->totalRequests(), 0);
  EXPECT_EQ(client->cacheSize(), 0u);
}

TEST_F(GeoClientTest, CachesFailuresForFiveMinutesExceptUnreadableReplies) {
  struct Case {
    const char* ip;
    int status;
    const char* body;
    std::string want;
    bool cached;
  };
  const std::string host = fake_->host();
  const Case cases[] = {
      {"203.0.113.1", 429, "slow down", host + " returned status 429", true},
      {"203.0.113.2", 404, "", host + " returned status 404", true},
      {"203.0.113.3", 200, R"({"country_code":"  ","city":"X"})",
       host + " returned empty country_code for 203.0.113.3", true},
      {"203.0.113.4", 200, R"({"country_code":null})",
       host + " returned empty country_code for 203.0.113.4", true},
      {"203.0.113.5", 200, "<html>busy</html>", "", false},
      {"203.0.113.6", 200, R"({"country_code":5})", "", false},
      {"203.0.113.7", 200, "", "", false},
  };
  auto client = makeClient();
  for (const Case& c : cases) fake_->route(path(c.ip), c.status, c.body);
  std::vector<std::string> first;
  for (const Case& c : cases) {
    Result<Location> r = client->locateAndWait(never_, c.ip);
    ASSERT_FALSE(r.has_value()) << c.ip;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message, c.want);
    }
    first.push_back(r.error().message);
  }
  clock_.advance(5min - 1ns);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Result<Location> r = client->locateAndWait(never_, c.ip);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              c.cached ? "cached lookup failed for " + std::string(c.ip) : first[i]);
    EXPECT_EQ(fake_->count(path(c.ip)), c.cached ? 1 : 2) << c.ip;
  }
  clock_.advance(1ns);
  for (const Case& c : cases) {
    EXPECT_FALSE(client->locateAndWait(never_, c.ip).has_value());
    EXPECT_EQ(fake_->count(path(c.ip)), c.cached ? 2 : 3) << c.ip;
  }
}

TEST_F(GeoClientTest, FollowsRedirectsUpToTen) {
  fake_->route(path("198.51.100.1"), 302, "", "normal", {{"Location", "/elsewhere/"}});
  fake_->route("/elsewhere/", 200, R"({"country_code":"SE"})");
  fake_->route(path("198.51.100.2"), 302, "", "normal", {{"Location", path("198.51.100.2")}});
  auto client = makeClient();
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.1")), "ok SE SE");
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.2")),
            "Get \"" + fake_->baseURL() + path("198.51.100.2") + "\": stopped after 10 redirects");
  EXPECT_EQ(fake_->count(path("198.51.100.2")), 11);
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.2")),
            "cached lookup failed for 198.51.100.2");

  // A redirect never leaves TLS.
  const std::string plain = "http://127.0.0.1:" + std::to_string(fake_->port()) + "/elsewhere/";
  fake_->route(path("198.51.100.3"), 302, "", "normal", {{"Location", plain}});
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.3")),
            "Get \"" + fake_->baseURL() + path("198.51.100.3") +
                "\": Protocol \"http\" not supported or disabled in libcurl");
  EXPECT_EQ(fake_->count("/elsewhere/"), 1);  // only the first, https, redirect got there
}

// Starts lookups of `ips` at once, without waiting in between, and gives
// their outcomes once all have ended.
std::vector<std::string> lookupAll(Client& client, const std::vector<std::string>& ips) {
  // The callbacks hold these three locals by reference, so this function may not return before the
  // last callback has run. `ips` must not be empty: without a callback nothing would fulfil the
  // promise and the wait would not end.
  std::mutex mu;
  std::vector<std::string> out;
  std::promise<void> all_done;
  for (const std::string& ip : ips) {
    client.lookup(Context(), ip, [&](Result<Location> r) {
      bool last = false;
      {
        std::lock_guard lock(mu);
        // Outcomes are stored in order of completion, not in the order of `ips`. The callers
        // therefore expect the same text for every address.
        out.push_back(message(r));
        // Exactly one callback sees the full size, because the push and the comparison share one
        // lock. A second set_value() would throw.
        last = out.size() == ips.size();
      }
      // Outside the lock: once woken, the caller returns and `mu` is gone.
      if (last) all_done.set_value();
    });
  }
  all_done.get_future().wait();
  return out;
}

std::vector<std::string> distinctAddresses(int n, int third_octet) {
  std::vector<std::string> ips;
  for (int i = 1; i <= n; ++i) {
    ips.push_back("198.51." + std::to_string(third_octet + i / 250) + "." +
                  std::to_string(i % 250));
  }
  return ips;
}

TEST_F(GeoClientTest, SequentialLookupsShareOneKeptAliveConnection) {
  auto client = makeClient();
  const std::vector<std::string> ips = distinctAddresses(200, 10);
  for (const std::string& ip : ips) fake_->route(path(ip), 200, R"({"country_code":"IT"})");
  int before = fake_->connections();
  for (const std::string& ip : ips)
    EXPECT_EQ(message(client->locateAndWait(never_, ip)), "ok IT IT");
  EXPECT_EQ(fake_->connections() - before, 1);
  EXPECT_EQ(client->connectionsOpened(), 1);
}

TEST_F(GeoClientTest, ConcurrentLookupsStayWithinTheConnectionBound) {
  auto client = makeClient();
  const std::vector<std::string> ips = distinctAddresses(200, 20);
  // Held until released, so that the lookups really overlap.
  for (const std::string& ip : ips) fake_->route(path(ip), 200, R"({"country_code":"IT"})", "gate");
  int before = fake_->connections();
  // lookupAll blocks until every reply is in, and the replies wait for release() below, so it
  // needs a thread of its own.
  auto outcomes = std::async(std::launch::async, [&] { return lookupAll(*client, ips); });
  ASSERT_TRUE(eventually([&] { return fake_->connections() - before >= kConnectionBound; }));
  // Nothing signals a connection that is not opened: this only gives a
  // client that ignores the bound time to open one more while all are held.
  std::this_thread::sleep_for(200ms);
  fake_->release();
  // All 200 lookups succeed although the service sees just 32 new connections, so connections must
  // be used again after the release instead of being replaced.
  EXPECT_EQ(outcomes.get(), std::vector<std::string>(ips.size(), "ok IT IT"));
  EXPECT_EQ(fake_->connections() - before, kConnectionBound);
}

// nghttpd (Debian's nghttp2-server) serving files over HTTP/2 with TLS, as
// a service that multiplexes. Stopped (by its pid) when the test ends.
class Http2FileServer {
 public:
  Http2FileServer(const std::filesystem::path& docroot, const TestPKI& pki) {
    // The port in `addr` is zero, so bind() lets the kernel choose a free one and getsockname()
    // reads it back. The probe is closed before nghttpd starts, since nghttpd has to bind that
    // port itself.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(probe, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    close(probe);
    std::vector<std::string> argv = {"nghttpd",
                                     "--address=127.0.0.1",
                                     "--htdocs=" + docroot.string(),
                                     std::to_string(port_),
                                     pki.server_key.string(),
                                     pki.server_cert.string()};
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn call
    // is done. The null pointer ends the list.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // On failure pid_ is set back to 0, which ready() and the destructor take to mean that there
    // is no child.
    if (posix_spawnp(&pid_, "nghttpd", &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Http2FileServer() {
    // The check matters beyond a failed start: kill() with pid 0 would signal the whole process
    // group of the tests.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so that no zombie is left behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A spawned process need not be listening yet, so this tries to connect until a connection is
  // accepted. Each try uses a new socket and closes it; no TLS is spoken.
  bool ready() const {
    return pid_ > 0 && eventually([&] {
             int fd = socket(AF_INET, SOCK_STREAM, 0);
             sockaddr_in addr{};
             addr.sin_family = AF_INET;
             addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             addr.sin_port = htons(port_);
             bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
             close(fd);
             return ok;
           });
  }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST_F(GeoClientTest, ConcurrentLookupsMultiplexOverOneHttp2Connection) {
  // nghttpd is optional on the machine, so the test is skipped where the command is not found.
  if (std::system("command -v nghttpd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nghttpd";
  // Streams one connection carries at once: nghttpd's default, and the
  // ceiling libcurl applies whatever the server offers.
  constexpr size_t kStreamsPerConnection = 100;
  const std::filesystem::path docroot = *dir_ / "h2";
  const std::vector<std::string> ips = distinctAddresses(200, 30);
  for (const std::string& ip : ips) {
    std::filesystem::create_directories(docroot / ip / "json");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before the server starts.
    std::ofstream(docroot / ip / "json" / "index.html") << R"({"country_code":"NL"})";
  }
  // Declared before the client and so destroyed after it: the server is still running while the
  // client shuts down.
  Http2FileServer h2(docroot, *pki_);
  ASSERT_TRUE(h2.ready());
  ClientOptions o;
  o.base_url = h2.baseURL();
  o.ca_file = pki_->ca_cert;
  Client client(std::move(o));
  auto allNL = [](size_t n) { return std::vector<std::string>(n, "ok NL NL"); };

  // One lookup first: until a connection has shown that it speaks HTTP/2,
  // lookups started together may rightly each open their own.
  EXPECT_EQ(lookupAll(client, {ips[0]}), allNL(1));
  ASSERT_EQ(client.connectionsOpened(), 1);

  // Fewer at once than that connection carries: all go over it, however the
  // requests interleave.
  const std::vector<std::string> fitting(ips.begin() + 1,
                                         ips.begin() + 1 + kStreamsPerConnection / 2);
  EXPECT_EQ(lookupAll(client, fitting), allNL(fitting.size()));
  EXPECT_EQ(client.connectionsOpened(), 1);

  // More than it carries: the rest may open further connections, but within
  // the bound, and every lookup still gets its answer.
  const std::vector<std::string> overflowing(ips.begin() + 1 + fitting.size(), ips.end());
  ASSERT_GT(overflowing.size(), kStreamsPerConnection);
  EXPECT_EQ(lookupAll(client, overflowing), allNL(overflowing.size()));
  EXPECT_LE(client.connectionsOpened(), kConnectionBound);
}

TEST_F(GeoClientTest, VerifiesTheServerCertificate) {
  TestPKI other = TestPKI::make(*dir_ / "other", "some other CA");
  auto client = makeClient(10s, 1000, other.ca_cert.string());
  fake_->route(path("198.51.100.20"), 200, R"({"country_code":"IT"})");

  Result<Location> r = client->locateAndWait(never_, "198.51.100.20");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message.rfind("Get \"" + fake_->baseURL() + path("198.51.100.20") + "\": ", 0), 0u)
      << r.error().message;
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  EXPECT_EQ(fake_->count(path("198.51.100.20")), 0);
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.20")),
            "cached lookup failed for 198.51.100.20");
}

TEST_F(GeoClientTest, TimesOutAndCachesTheFailure) {
  fake_->route(path("198.51.100.30"), 200, "", "hang");
  auto client = makeClient(/*timeout=*/300ms);
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.30")),
            "Get \"" + fake_->baseURL() + path("198.51.100.30") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.30")),
            "cached lookup failed for 198.51.100.30");
  EXPECT_EQ(fake_->count(path("198.51.100.30")), 1);
}

TEST_F(GeoClientTest, CancelledCallerStopsTheRequestAndNothingIsCached) {
  const std::string p = path("198.51.100.40");
  fake_->route(p, 200, "", "hang");
  auto client = makeClient(/*timeout=*/60s);  // only the cancellation can end it
  std::atomic<bool> gone{false};
  Context ctx([&] { return gone.load(); });
  auto lookup =
      std::async(std::launch::async, [&] { return client->locateAndWait(ctx, "198.51.100.40"); });
  ASSERT_TRUE(eventually([&] { return fake_->count(p) == 1; }));
  gone = true;
  ASSERT_EQ(lookup.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(message(lookup.get()), "Get \"" + fake_->baseURL() + p + "\": context canceled");

  fake_->route(p, 200, R"({"country_code":"IT"})");
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.40")), "ok IT IT");
  EXPECT_EQ(fake_->count(p), 2);

  // A caller already gone sends nothing.
  EXPECT_EQ(message(client->locateAndWait(ctx, "198.51.100.41")),
            "Get \"" + fake_->baseURL() + path("198.51.100.41") + "\": context canceled");
  EXPECT_EQ(fake_->count(path("198.51.100.41")), 0);
}

TEST_F(GeoClientTest, ConcurrentLookupsShareOneRequest) {
  // An unreadable reply is not cached, so only sharing can explain one request.
  const std::string p = path("198.51.100.50");
  fake_->route(p, 200, "not json", "gate");
  auto client = makeClient();
  auto lookup = [&] { return client->locateAndWait(never_, "198.51.100.50"); };
  std::vector<std::future<Result<Location>>> all;
  all.push_back(std::async(std::launch::async, lookup));
  ASSERT_TRUE(eventually([&] { return fake_->count(p) == 1; }));
  for (int i = 0; i < 5; ++i) all.push_back(std::async(std::launch::async, lookup));
  ASSERT_TRUE(eventually([&] { return client->sharedLookups() == 5; }));
  fake_->release();
  std::string first;
  for (auto& f : all) {
    Result<Location> r = f.get();
    ASSERT_FALSE(r.has_value());
    if (first.empty()) first = r.error().message;
    EXPECT_EQ(r.error().message, first);
  }
  EXPECT_EQ(fake_->count(p), 1);
  EXPECT_FALSE(lookup().has_value());
  EXPECT_EQ(fake_->count(p), 2);
}

TEST_F(GeoClientTest, SharedRequestOutlivesCallersWhileOneStillWaits) {
  const std::string p = path("198.51.100.60");
  fake_->route(p, 200, R"({"country_code":"PT","city":"Porto"})", "gate");
  auto client = makeClient();
  std::atomic<bool> leader_gone{false}, follower_gone{false};
  Context leader_ctx([&] { return leader_gone.load(); });
  Context follower_ctx([&] { return follower_gone.load(); });

  auto leader = std::async(std::launch::async,
                           [&] { return client->locateAndWait(leader_ctx, "198.51.100.60"); });
  ASSERT_TRUE(eventually([&] { return fake_->count(p) == 1; }));
  auto patient = std::async(std::launch::async,
                            [&] { return client->locateAndWait(never_, "198.51.100.60"); });
  auto impatient = std::async(std::launch::async,
                              [&] { return client->locateAndWait(follower_ctx, "198.51.100.60"); });
  ASSERT_TRUE(eventually([&] { return client->sharedLookups() == 2; }));

  // The first caller and one follower leave; the other follower still waits.
  leader_gone = true;
  follower_gone = true;
  ASSERT_EQ(impatient.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(message(impatient.get()), "Get \"" + fake_->baseURL() + p + "\": context canceled");
  fake_->release();
  EXPECT_EQ(message(patient.get()), "ok PT Porto, PT");
  leader.get();
  EXPECT_EQ(fake_->count(p), 1);
  EXPECT_EQ(message(client->locateAndWait(never_, "198.51.100.60")), "ok PT Porto, PT");
  EXPECT_EQ(fake_->count(p), 1);
}

TEST_F(GeoClientTest, CacheIsBoundedAndDropsExpiredEntries) {
  auto client = makeClient(10s, /*limit=*/10);
  for (int i = 1; i <= 25; ++i) {
    // Unknown paths answer 404: a failure, cached.
    EXPECT_FALSE(client->locateAndWait(never_, "203.0.113." + std::to_string(i)).has_value());
    EXPECT_LE(client->cacheSize(), 10u);
  }
  clock_.advance(6min);
  EXPECT_FALSE(client->locateAndWait(never_, "203.0.113.100").has_value());
  EXPECT_EQ(client->cacheSize(), 1u);
}

TEST_F(GeoClientTest, NamesTheServiceByHostAndPort) {
  // No request is made here. The name loses the scheme and a trailing slash, but keeps a given
  // port and the brackets of an IPv6 address.
  ClientOptions o;
  o.base_url = "https://ipapi.co/";
  EXPECT_EQ(Client(o).hostName(), "ipapi.co");
  o.base_url = "https://[::1]:8443";
  EXPECT_EQ(Client(o).hostName(), "[::1]:8443");
  EXPECT_EQ(makeClient()->hostName(), fake_->host());
}

// The base URL as the start-up lines name it: never its secrets.
TEST(GeoServiceURL, KeepsSchemeHostPortAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "https://ipapi.co"},
      {"https://geo.example:8443/v1/", "https://geo.example:8443/v1"},
      {"https://user:secret@geo.example/v1?key=secret#x", "https://geo.example/v1"},
      {"not a url", ""},
  };
  for (const auto& [given, named] : cases) {
    EXPECT_EQ(serviceURL(given), named) << given;
  }
}

}  // namespace
}  // namespace quaylock::geo
