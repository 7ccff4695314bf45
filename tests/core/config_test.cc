/*
 * Checks how listen addresses and environment variables become a Config, down to the exact text of
 * each refusal. Most tests are tables: a row is put into the process environment, a Config is
 * filled by the reader under test, and either its fields or the error message is compared. The
 * environment is shared by the whole process, so the tests unset what they set; otherwise one row
 * or test would see the values of another and defaults would not show. Rows that expect a refusal
 * leave the value columns alone, since those are compared only after a success.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quaylock::core {
namespace {

// Port 0 is accepted as well as 65535; a listening socket bound to 0 gets a free port from the
// system, which tests rely on. The host may be left out altogether, as in ":9300".
TEST(ParseListenAddress, AcceptsIPLiteralsAndNumericPorts) {
  const struct {
    const char* address;
    // Expected without brackets but otherwise as written: "[0:0:0:0:0:0:0:1]:7300" gives back the
    // long spelling, not "::1".
    const char* host;
    uint16_t port;
    bool loopback;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", 8080, false},
      {"0.0.0.0:0", "0.0.0.0", 0, false},
      {"127.0.0.1:7300", "127.0.0.1", 7300, true},
      {"127.255.0.9:65535", "127.255.0.9", 65535, true},
      {"192.0.2.1:7300", "192.0.2.1", 7300, false},
      {"[::1]:7300", "::1", 7300, true},
      {"[0:0:0:0:0:0:0:1]:7300", "0:0:0:0:0:0:0:1", 7300, true},
      {"[::]:7300", "::", 7300, false},
      {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", 1, true},
      {"[2001:db8::7]:0", "2001:db8::7", 0, false},
      {":9300", "", 9300, false},  // every interface
  };
  for (const auto& c : cases) {
    auto hp = parseListenAddress(c.address);
    // Has to be an ASSERT: the lines below dereference hp. The streamed hp.error() is evaluated
    // only when the assertion fails, which is when there is an error to read.
    ASSERT_TRUE(hp.has_value()) << c.address << ": " << hp.error().message;
    EXPECT_EQ(hp->host, c.host) << c.address;
    EXPECT_EQ(hp->port, c.port) << c.address;
    EXPECT_EQ(hp->loopback, c.loopback) << c.address;
  }
}

TEST(ParseListenAddress, RefusesWhatCannotBeListenedOn) {
  const struct {
    const char* address;
    // The address is repeated raw, so the row with a leading blank has two spaces after "tcp".
    // Port text that is not all digits is "unknown" (abc, -1), while digits beyond 65535 are
    // "invalid" (65536 is the first). A colon with nothing after it counts as a missing port.
    const char* message;
  } cases[] = {
      {"0.0.0.0:127.0.0.1:8080", "listen tcp 0.0.0.0:127.0.0.1:8080: too many colons in address"},
      {"0.0.0.0:abc", "listen tcp 0.0.0.0:abc: unknown port abc"},
      {"0.0.0.0:99999", "listen tcp 0.0.0.0:99999: invalid port 99999"},
      {"0.0.0.0:65536", "listen tcp 0.0.0.0:65536: invalid port 65536"},
      {"0.0.0.0:-1", "listen tcp 0.0.0.0:-1: unknown port -1"},
      {"0.0.0.0:", "listen tcp 0.0.0.0:: missing port in address"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"[::1]", "listen tcp [::1]: missing port in address"},
      {"[::1]:", "listen tcp [::1]:: missing port in address"},
      {"[::1]7300", "listen tcp [::1]7300: missing port in address"},
      {"[::1:7300", "listen tcp [::1:7300: missing ']' in address"},
      {"::1:7300", "listen tcp ::1:7300: too many colons in address"},
      {"localhost:7300", "listen tcp localhost:7300: \"localhost\" is not an IP address"},
      {"example.com:7300", "listen tcp example.com:7300: \"example.com\" is not an IP address"},
      {"127.0.0.01:7300", "listen tcp 127.0.0.01:7300: \"127.0.0.01\" is not an IP address"},
      {"256.0.0.1:7300", "listen tcp 256.0.0.1:7300: \"256.0.0.1\" is not an IP address"},
      {" 127.0.0.1:7300", "listen tcp  127.0.0.1:7300: \" 127.0.0.1\" is not an IP address"},
      {"[127.0.0.1]:7300", "listen tcp [127.0.0.1]:7300: \"127.0.0.1\" is not an IPv6 address"},
      {"[fe80::1%eth0]:7300",
       "listen tcp [fe80::1%eth0]:7300: \"fe80::1%eth0\" is not an IPv6 address"},
      {"[]:7300", "listen tcp []:7300: \"\" is not an IPv6 address"},
  };
  for (const auto& c : cases) {
    auto hp = parseListenAddress(c.address);
    ASSERT_FALSE(hp.has_value()) << c.address;
    EXPECT_EQ(hp.error().message, c.message);
  }
}

// LISTEN replaces 0.0.0.0:$PORT; its entries are trimmed, and an empty or
// bad one is refused by name.
TEST(ListenFromEnv, AddressesOrOneLineNamingTheBadOne) {
  const struct {
    const char* value;  // nullptr: unset
    std::vector<std::string> addresses;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {nullptr, {"0.0.0.0:8080"}, nullptr},
      {"", {"0.0.0.0:8080"}, nullptr},
      {"127.0.0.1:7300", {"127.0.0.1:7300"}, nullptr},
      {"127.0.0.1:0, [::1]:0", {"127.0.0.1:0", "[::1]:0"}, nullptr},
      {"[::]:7300,127.0.0.1:7301", {"[::]:7300", "127.0.0.1:7301"}, nullptr},
      {"127.0.0.1:7300,", {}, "LISTEN: \"127.0.0.1:7300,\" has an empty address"},
      {",127.0.0.1:7300", {}, "LISTEN: \",127.0.0.1:7300\" has an empty address"},
      {"127.0.0.1:1, ,[::1]:1", {}, "LISTEN: \"127.0.0.1:1, ,[::1]:1\" has an empty address"},
      {"127.0.0.1:7300,localhost:7300",
       {},
       "LISTEN: listen tcp localhost:7300: \"localhost\" is not an IP address"},
      {"127.0.0.1", {}, "LISTEN: listen tcp 127.0.0.1: missing port in address"},
  };
  setenv("PORT", "8080", 1);
  for (const auto& c : cases) {
    // A null pointer cannot be handed to setenv, and unsetting also clears whatever the
    // environment brought along.
    if (c.value == nullptr) {
      unsetenv("LISTEN");
    } else {
      setenv("LISTEN", c.value, 1);
    }
    Config config = configFromEnvironment();
    Status status = listenFromEnv(config);
    if (c.error == nullptr) {
      ASSERT_TRUE(status.has_value()) << c.value << ": " << status.error().message;
      EXPECT_EQ(config.listen_addresses, c.addresses) << (c.value ? c.value : "unset");
    } else {
      ASSERT_FALSE(status.has_value()) << c.value;
      EXPECT_EQ(status.error().message, c.error);
    }
  }
  unsetenv("LISTEN");
  unsetenv("PORT");
}

// The environment is read once, here; "1" is the only value that switches.
TEST(ConfigFromEnvironment, ReadsEveryVariableOnce) {
  const char* names[] = {"PORT",   "DEBUG",       "DATA_DIR",       "GEO_DISABLE",
                         "GEO_DB", "PLUGIN_USER", "PLUGIN_PASSWORD"};
  // Values inherited from the shell that runs the tests would otherwise hide the defaults checked
  // next.
  for (const char* n : names) unsetenv(n);
  Config none = configFromEnvironment();
  EXPECT_EQ(none.listen_addresses, std::vector<std::string>{"0.0.0.0:7300"});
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
  // Cleared before the checks, so these show that the values were taken into `all` and are not
  // looked up again later.
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(all.listen_addresses, std::vector<std::string>{"0.0.0.0:8080"});
  EXPECT_TRUE(all.debug && all.geo_disabled && all.authRequired());
  EXPECT_EQ(all.data_dir, "/srv/q");
  EXPECT_EQ(all.geo_db, "/srv/geo.mmdb");
  EXPECT_EQ(all.plugin_user, "admin");
  EXPECT_EQ(all.plugin_password, "pw");

  // Near misses of "1": the value is neither trimmed nor read as a number, so " 1" and "01" leave
  // the switches off just as "true" does.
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

// PLUGIN_PEERS: comma-separated, each entry trimmed, empty ones left out;
// the entries themselves are checked at start.
TEST(ConfigFromEnvironment, PluginPeersAsListed) {
  const struct {
    const char* value;  // nullptr: unset
    std::vector<std::string> peers;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {" , ,", {}},
      {"192.0.2.1", {"192.0.2.1"}},
      {" 192.0.2.1 ,,10.0.0.0/8, 2001:db8::1 ", {"192.0.2.1", "10.0.0.0/8", "2001:db8::1"}},
      {"nonsense, 192.0.2.1", {"nonsense", "192.0.2.1"}},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("PLUGIN_PEERS");
    } else {
      setenv("PLUGIN_PEERS", c.value, 1);
    }
    EXPECT_EQ(configFromEnvironment().plugin_peers, c.peers) << (c.value ? c.value : "unset");
  }
  unsetenv("PLUGIN_PEERS");
}

// The sign-in limits: defaults when unset or empty, durations in the forms
// operators write, and one clear line for anything else.
TEST(SigninLimitsFromEnv, ReadsOrRefusesEachValue) {
  using std::chrono::seconds;
  // The tails that refusals share; a row puts the variable's name and the quoted raw value in
  // front. They state the accepted range, so a changed limit must be changed here as well.
  constexpr std::string_view kForms = " is not a duration from 1s to 24h (like 90s, 5m or 1h30m)";
  constexpr std::string_view kCount = " is not a whole number from 1 to 100";
  const struct {
    const char* name;
    const char* value;
    std::string error;  // empty: accepted, giving the three limits
    int failures = 0;
    // A bare number counts as seconds, so "90" is 90, and units add up: "1h30m5s" is 3600 + 1800 +
    // 5 = 5405. Once a unit has been used, each number needs one, so "1h30" is refused. "24h" is
    // the upper bound and "24h1s" one second too long. The twenty-digit row exceeds 64 bits and
    // must be refused, not wrapped into a small value.
    seconds window{};
    seconds ban{};
  } cases[] = {
      {"SIGNIN_BAN", "", "", 5, seconds(300), seconds(300)},
      {"SIGNIN_MAX_FAILURES", "3", "", 3, seconds(300), seconds(300)},
      {"SIGNIN_MAX_FAILURES", "100", "", 100, seconds(300), seconds(300)},
      {"SIGNIN_WINDOW", "90", "", 5, seconds(90), seconds(300)},
      {"SIGNIN_WINDOW", "10m", "", 5, seconds(600), seconds(300)},
      {"SIGNIN_BAN", "2s", "", 5, seconds(300), seconds(2)},
      {"SIGNIN_BAN", "1h30m5s", "", 5, seconds(300), seconds(5405)},
      {"SIGNIN_BAN", "24h", "", 5, seconds(300), seconds(86400)},
      {"SIGNIN_MAX_FAILURES", "0", R"(SIGNIN_MAX_FAILURES: "0")" + std::string(kCount)},
      {"SIGNIN_MAX_FAILURES", "101", R"(SIGNIN_MAX_FAILURES: "101")" + std::string(kCount)},
      {"SIGNIN_MAX_FAILURES", "-3", R"(SIGNIN_MAX_FAILURES: "-3")" + std::string(kCount)},
      {"SIGNIN_MAX_FAILURES", " 5", R"(SIGNIN_MAX_FAILURES: " 5")" + std::string(kCount)},
      {"SIGNIN_WINDOW", "5x", R"(SIGNIN_WINDOW: "5x")" + std::string(kForms)},
      {"SIGNIN_WINDOW", "0s", R"(SIGNIN_WINDOW: "0s")" + std::string(kForms)},
      {"SIGNIN_BAN", "1h30", R"(SIGNIN_BAN: "1h30")" + std::string(kForms)},
      {"SIGNIN_BAN", "24h1s", R"(SIGNIN_BAN: "24h1s")" + std::string(kForms)},
      {"SIGNIN_BAN", "99999999999999999999s",
       R"(SIGNIN_BAN: "99999999999999999999s")" + std::string(kForms)},
      {"SIGNIN_BAN", "m", R"(SIGNIN_BAN: "m")" + std::string(kForms)},
  };
  // Each row sets a single variable, so the other two limits have to be unset for their defaults
  // (5 failures, 300 seconds, 300 seconds) to appear.
  for (const char* n : {"SIGNIN_MAX_FAILURES", "SIGNIN_WINDOW", "SIGNIN_BAN"}) unsetenv(n);
  for (const auto& c : cases) {
    setenv(c.name, c.value, 1);
    Config config;
    const Status read = signinLimitsFromEnv(config);
    // Done before the assertions: a failing ASSERT returns from the test at once and would leave
    // the variable set for the tests after it.
    unsetenv(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << "=" << c.value << ": " << read.error().message;
      EXPECT_EQ(config.signin_max_failures, c.failures) << c.name << "=" << c.value;
      EXPECT_EQ(config.signin_window, c.window) << c.name << "=" << c.value;
      EXPECT_EQ(config.signin_ban, c.ban) << c.name << "=" << c.value;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name << "=" << c.value;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// The etcd settings: endpoints and the prefix as operators write them, and
// one clear line for a value that cannot be used, never naming the password.
TEST(EtcdFromEnv, ReadsOrRefusesEachValue) {
  // What this table clears before the first row and after each one. The request size cap is not
  // among them; it has a test of its own below.
  const char* names[] = {"ETCD_ENDPOINTS", "ETCD_PREFIX",          "ETCD_USER",
                         "ETCD_PASSWORD",  "ETCD_CA_FILE",         "ETCD_CERT_FILE",
                         "ETCD_KEY_FILE",  "ETCD_STATUS_INTERVAL", "ETCD_MAX_STALENESS"};
  // An empty file is enough for the row that sets all three file variables, so acceptance rests on
  // the file being there to read and not on any certificate or key inside it.
  const std::string readable = testing::TempDir() + "etcd_config_test.pem";
  std::fclose(std::fopen(readable.c_str(), "w"));
  const struct {
    // A list, since some settings are judged in pairs: a user needs a password and a certificate
    // needs its key, and either half alone is refused.
    std::vector<std::pair<const char*, std::string>> env;
    std::string error;  // empty: accepted
    std::vector<std::string> endpoints = {};
    // Rows are filled by position, so one that changes a later field must spell out those before
    // it; the staleness row repeats "/quaylock/" and 30 seconds to reach the last one.
    std::string prefix = "/quaylock/";
    std::chrono::seconds status_interval{30};
    // Zero is what an unset variable leaves. It cannot be asked for by value: "0s" is refused, as
    // durations start at 1s.
    std::chrono::seconds max_staleness{0};
  } cases[] = {
      {{}, ""},
      {{{"ETCD_ENDPOINTS", " http://10.0.0.1:2379 , https://[::1]:2379/,https://etcd-2.lan:2379"}},
       "",
       {"http://10.0.0.1:2379", "https://[::1]:2379", "https://etcd-2.lan:2379"}},
      {{{"ETCD_PREFIX", "/shared/q/"}}, "", {}, "/shared/q/"},
      {{{"ETCD_PREFIX", "/"}}, "", {}, "/"},
      {{{"ETCD_USER", "quaylock"}, {"ETCD_PASSWORD", "s3cret-pw"}}, ""},
      {{{"ETCD_CA_FILE", readable}, {"ETCD_CERT_FILE", readable}, {"ETCD_KEY_FILE", readable}}, ""},
      {{{"ETCD_ENDPOINTS", "10.0.0.1:2379"}},
       R"(ETCD_ENDPOINTS: "10.0.0.1:2379" is not an etcd endpoint (http://host:port or )"
       R"(https://host:port): the scheme must be http or https)"},
      {{{"ETCD_ENDPOINTS", "http://10.0.0.1"}},
       R"(ETCD_ENDPOINTS: "http://10.0.0.1" is not an etcd endpoint (http://host:port or )"
       R"(https://host:port): the port is missing)"},
      {{{"ETCD_ENDPOINTS", "http://10.0.0.1:2379/v3"}},
       R"(ETCD_ENDPOINTS: "http://10.0.0.1:2379/v3" is not an etcd endpoint (http://host:port )"
       R"(or https://host:port): only a host and a port may follow the scheme)"},
      {{{"ETCD_ENDPOINTS", "http://10.0.0.1:0"}},
       R"(ETCD_ENDPOINTS: "http://10.0.0.1:0" is not an etcd endpoint (http://host:port or )"
       R"(https://host:port): the port must be a number from 1 to 65535)"},
      {{{"ETCD_ENDPOINTS", "http://a:1,http://a:1"}},
       R"(ETCD_ENDPOINTS: "http://a:1" is named twice)"},
      {{{"ETCD_ENDPOINTS", " , "}}, "ETCD_ENDPOINTS: no endpoint given"},
      {{{"ETCD_PREFIX", "quaylock/"}}, R"(ETCD_PREFIX: "quaylock/" must begin and end with "/")"},
      {{{"ETCD_PREFIX", "/quaylock"}}, R"(ETCD_PREFIX: "/quaylock" must begin and end with "/")"},
      {{{"ETCD_PASSWORD", "s3cret-pw"}}, "ETCD_PASSWORD is set without ETCD_USER"},
      {{{"ETCD_USER", "quaylock"}}, "ETCD_USER is set without ETCD_PASSWORD"},
      {{{"ETCD_CA_FILE", "/nonexistent/ca.pem"}},
       R"(ETCD_CA_FILE: "/nonexistent/ca.pem": No such file or directory)"},
      {{{"ETCD_CERT_FILE", readable}}, "ETCD_CERT_FILE is set without ETCD_KEY_FILE"},
      {{{"ETCD_STATUS_INTERVAL", "2m"}}, "", {}, "/quaylock/", std::chrono::seconds(120)},
      {{{"ETCD_STATUS_INTERVAL", "0s"}},
       R"(ETCD_STATUS_INTERVAL: "0s" is not a duration from 1s to 24h (like 90s, 5m or 1h30m))"},
      {{{"ETCD_MAX_STALENESS", "90s"}},
       "",
       {},
       "/quaylock/",
       std::chrono::seconds(30),
       std::chrono::seconds(90)},
      {{{"ETCD_MAX_STALENESS", "0s"}},
       R"(ETCD_MAX_STALENESS: "0s" is not a duration from 1s to 24h (like 90s, 5m or 1h30m))"},
  };
  for (const char* n : names) unsetenv(n);
  for (const auto& c : cases) {
    // The row's settings as text, so that a failure tells which row it came from.
    std::string shown;
    for (const auto& [name, value] : c.env) {
      setenv(name, value.c_str(), 1);
      shown += std::string(name) + "=" + value + " ";
    }
    Config config;
    const Status read = etcdFromEnv(config);
    // Clears the whole list and not just this row's names, again ahead of any ASSERT that may
    // return.
    for (const char* n : names) unsetenv(n);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << shown << ": " << read.error().message;
      EXPECT_EQ(config.etcd_endpoints, c.endpoints) << shown;
      EXPECT_EQ(config.etcd_prefix, c.prefix) << shown;
      EXPECT_EQ(config.etcd_status_interval, c.status_interval) << shown;
      EXPECT_EQ(config.etcd_max_staleness, c.max_staleness) << shown;
    } else {
      ASSERT_FALSE(read.has_value()) << shown;
      EXPECT_EQ(read.error().message, c.error);
      // Matters for the row that sets ETCD_PASSWORD without ETCD_USER, the one refused row that
      // carries this password.
      EXPECT_EQ(read.error().message.find("s3cret-pw"), std::string::npos);
    }
  }
  // Kept until here because a row names the file while the loop runs.
  std::remove(readable.c_str());
}

// etcd's request cap: bytes or a unit, within what etcd itself takes; the
// refusal names the range and the default.
TEST(EtcdFromEnv, MaxRequestBytesInBytesOrUnits) {
  // Both bounds are inclusive: 65536 bytes is 64KiB and passes, 65535 does not. A unit needs a
  // whole number before it, so "1.5MiB" and a lone "KiB" are refused.
  constexpr std::string_view kSize =
      " is not a size from 64KiB to 2GiB (a whole number of bytes, KiB, MiB or GiB, like 1536KiB)";
  const struct {
    const char* value;
    std::string error;
    // The default, 1536 * 1024 bytes, also expected for an empty value. The 2GiB row shifts a
    // uint64_t because 2 << 30 is 2147483648, one more than a 32-bit int can hold.
    uint64_t bytes = 1572864;
  } cases[] = {
      {"", ""},
      {"65536", "", 65536},
      {"10MiB", "", 10u << 20},
      {"2GiB", "", uint64_t{2} << 30},
      {"65535", R"(ETCD_MAX_REQUEST_BYTES: "65535")" + std::string(kSize)},
      {"3GiB", R"(ETCD_MAX_REQUEST_BYTES: "3GiB")" + std::string(kSize)},
      {"1.5MiB", R"(ETCD_MAX_REQUEST_BYTES: "1.5MiB")" + std::string(kSize)},
      {"KiB", R"(ETCD_MAX_REQUEST_BYTES: "KiB")" + std::string(kSize)},
  };
  // An endpoint list left in the environment could be refused for its own reasons and hide the
  // result for the cap.
  unsetenv("ETCD_ENDPOINTS");
  for (const auto& c : cases) {
    setenv("ETCD_MAX_REQUEST_BYTES", c.value, 1);
    Config config;
    const Status read = etcdFromEnv(config);
    unsetenv("ETCD_MAX_REQUEST_BYTES");
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.value << ": " << read.error().message;
      EXPECT_EQ(config.etcd_max_request_bytes, c.bytes) << c.value;
    } else {
      ASSERT_FALSE(read.has_value()) << c.value;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// The resolver's settings: servers in the forms operators write, kept in
// one form; the grace as a duration; one clear line for anything else.
TEST(DnsFromEnv, ReadsOrRefusesEachValue) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    const char* value;
    std::string error;  // empty: accepted
    // Expected as address and port, with 53 filled in where none was given and IPv6 in brackets:
    // "::1" becomes "[::1]:53". An explicit port 0 is refused.
    std::vector<std::string> servers = {};
    seconds grace{3600};
    // Has a tighter upper bound than other durations. "1h" (3600) passes, while "61m" (3660) is
    // well formed and under 24h but gets its own "longer than 1h" message; "0s" still fails with
    // the general one.
    seconds min_ttl{30};
  } cases[] = {
      {"DNS_SERVERS", "", ""},
      {"DNS_SERVERS",
       "192.0.2.53, [2001:db8::53]:5353,::1",
       "",
       {"192.0.2.53:53", "[2001:db8::53]:5353", "[::1]:53"}},
      {"DNS_GRACE", "90s", "", {}, seconds(90)},
      {"DNS_GRACE", "24h", "", {}, seconds(86400)},
      {"DNS_SERVERS", "192.0.2.53,resolver.lan",
       R"(DNS_SERVERS: "resolver.lan" is not a DNS server (an IP address, ip:port, or )"
       R"([IPv6 address]:port))"},
      {"DNS_SERVERS", "192.0.2.53:0",
       R"(DNS_SERVERS: "192.0.2.53:0" is not a DNS server (an IP address, ip:port, or )"
       R"([IPv6 address]:port))"},
      {"DNS_GRACE", "0s",
       R"(DNS_GRACE: "0s" is not a duration from 1s to 24h (like 90s, 5m or 1h30m))"},
      {"DNS_GRACE", "an hour",
       R"(DNS_GRACE: "an hour" is not a duration from 1s to 24h (like 90s, 5m or 1h30m))"},
      {"DNS_MIN_TTL", "5s", "", {}, seconds(3600), seconds(5)},
      {"DNS_MIN_TTL", "1h", "", {}, seconds(3600), seconds(3600)},
      {"DNS_MIN_TTL", "61m", R"(DNS_MIN_TTL: "61m" is longer than 1h)"},
      {"DNS_MIN_TTL", "0s",
       R"(DNS_MIN_TTL: "0s" is not a duration from 1s to 24h (like 90s, 5m or 1h30m))"},
  };
  // The rows that set one variable also check that the other two keep their defaults.
  for (const char* n : {"DNS_SERVERS", "DNS_GRACE", "DNS_MIN_TTL"}) unsetenv(n);
  for (const auto& c : cases) {
    setenv(c.name, c.value, 1);
    Config config;
    const Status read = dnsFromEnv(config);
    unsetenv(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << "=" << c.value << ": " << read.error().message;
      EXPECT_EQ(config.dns_servers, c.servers) << c.name << "=" << c.value;
      EXPECT_EQ(config.dns_grace, c.grace) << c.name << "=" << c.value;
      EXPECT_EQ(config.dns_min_ttl, c.min_ttl) << c.name << "=" << c.value;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name << "=" << c.value;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// The server's caps: whole numbers, and a size with its unit; one clear
// line for a value that cannot be used.
TEST(ServerLimitsFromEnv, ReadsOrRefusesEachValue) {
  constexpr std::string_view kCount = " is not a whole number from 1 to 1000000";
  // Here a unit is required, so "64" is refused, whereas etcd's request cap also takes plain
  // bytes. "64MB" is refused too: only the binary units are known.
  constexpr std::string_view kSize =
      " is not a size from 1MiB to 64GiB (a whole number of KiB, MiB or GiB, like 64MiB)";
  const struct {
    const char* name;
    const char* value;
    std::string error;
    size_t connections = 10000;
    size_t per_ip = 256;
    // In bytes: "2048KiB" is 2u << 20 = 2097152, the same as 2MiB, and "1023KiB" falls just short
    // of the 1MiB minimum. The 64GiB row shifts a size_t, since 64 << 30 is 2 to the power 36 and
    // does not fit in 32 bits.
    size_t memory = 64u << 20;
  } cases[] = {
      {"MAX_CONNECTIONS", "", ""},
      {"MAX_CONNECTIONS", "1", "", 1},
      {"MAX_CONNECTIONS", "1000000", "", 1000000},
      {"MAX_CONNECTIONS_PER_IP", "32", "", 10000, 32},
      {"MAX_BODY_MEMORY", "1MiB", "", 10000, 256, 1u << 20},
      {"MAX_BODY_MEMORY", "2048KiB", "", 10000, 256, 2u << 20},
      {"MAX_BODY_MEMORY", "64GiB", "", 10000, 256, size_t{64} << 30},
      {"MAX_CONNECTIONS", "0", R"(MAX_CONNECTIONS: "0")" + std::string(kCount)},
      {"MAX_CONNECTIONS", "1000001", R"(MAX_CONNECTIONS: "1000001")" + std::string(kCount)},
      {"MAX_CONNECTIONS", "10k", R"(MAX_CONNECTIONS: "10k")" + std::string(kCount)},
      {"MAX_CONNECTIONS_PER_IP", "-1", R"(MAX_CONNECTIONS_PER_IP: "-1")" + std::string(kCount)},
      {"MAX_CONNECTIONS_PER_IP", " 8", R"(MAX_CONNECTIONS_PER_IP: " 8")" + std::string(kCount)},
      {"MAX_BODY_MEMORY", "64", R"(MAX_BODY_MEMORY: "64")" + std::string(kSize)},
      {"MAX_BODY_MEMORY", "64MB", R"(MAX_BODY_MEMORY: "64MB")" + std::string(kSize)},
      {"MAX_BODY_MEMORY", "MiB", R"(MAX_BODY_MEMORY: "MiB")" + std::string(kSize)},
      {"MAX_BODY_MEMORY", "1023KiB", R"(MAX_BODY_MEMORY: "1023KiB")" + std::string(kSize)},
      {"MAX_BODY_MEMORY", "65GiB", R"(MAX_BODY_MEMORY: "65GiB")" + std::string(kSize)},
      {"MAX_BODY_MEMORY", "99999999999999999999KiB",
       R"(MAX_BODY_MEMORY: "99999999999999999999KiB")" + std::string(kSize)},
  };
  // An inherited cap would replace a default that the rows for the other variables expect.
  for (const char* n : {"MAX_CONNECTIONS", "MAX_CONNECTIONS_PER_IP", "MAX_BODY_MEMORY"}) {
    unsetenv(n);
  }
  for (const auto& c : cases) {
    setenv(c.name, c.value, 1);
    Config config;
    const Status read = serverLimitsFromEnv(config);
    unsetenv(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << "=" << c.value << ": " << read.error().message;
      EXPECT_EQ(config.max_connections, c.connections) << c.name << "=" << c.value;
      EXPECT_EQ(config.max_connections_per_ip, c.per_ip) << c.name << "=" << c.value;
      EXPECT_EQ(config.max_body_memory, c.memory) << c.name << "=" << c.value;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name << "=" << c.value;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// Notifications: the targets are checked as they will be used, numbers and
// the console's URL read; a bad one is named without its URL's secrets.
TEST(NotifyFromEnv, ReadsOrRefusesEachValue) {
  // Has no columns for accepted values; these rows only show that a value is taken, and the two
  // numbers are compared after the loop. Zero refusals per minute is allowed, but the queue must
  // hold at least one.
  const struct {
    const char* name;
    const char* value;
    std::string error;
  } cases[] = {
      {"NOTIFY_URLS", "https://h.example/x ntfy+http://127.0.0.1:1/t", ""},
      {"NOTIFY_URLS", "mail+https://u:pw@h.example/x",
       "NOTIFY_URLS: entry 1 (https://h.example/…): mail+ is not a form of body (ntfy+ and "
       "chat+ are; a plain URL gets JSON)"},
      {"NOTIFY_REFUSALS_PER_MINUTE", "0", ""},
      {"NOTIFY_REFUSALS_PER_MINUTE", "-1",
       R"(NOTIFY_REFUSALS_PER_MINUTE: "-1" is not a whole number from 0 to 1000000)"},
      {"NOTIFY_QUEUE_SIZE", "100001",
       R"(NOTIFY_QUEUE_SIZE: "100001" is not a whole number from 1 to 100000)"},
      {"CONSOLE_URL", "https://gate.example.net/", ""},
      {"CONSOLE_URL", "gate.example.net",
       "CONSOLE_URL: (not a URL) is not one http:// or https:// URL"},
      {"CONSOLE_URL", "https://a.example https://b.example",
       "CONSOLE_URL: (not a URL) is not one http:// or https:// URL"},
  };
  for (const auto& c : cases) {
    setenv(c.name, c.value, 1);
    Config config;
    const Status read = notifyFromEnv(config);
    unsetenv(c.name);
    if (c.error.empty()) {
      // EXPECT is enough here, as nothing after it depends on the result.
      EXPECT_TRUE(read.has_value()) << c.name << "=" << c.value << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name << "=" << c.value;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  // Set together and to different numbers, so that a mix-up of the two fields would show.
  setenv("NOTIFY_REFUSALS_PER_MINUTE", "5", 1);
  setenv("NOTIFY_QUEUE_SIZE", "7", 1);
  Config config;
  ASSERT_TRUE(notifyFromEnv(config).has_value());
  EXPECT_EQ(config.notify_refusals_per_minute, 5u);
  EXPECT_EQ(config.notify_queue_size, 7u);
  unsetenv("NOTIFY_REFUSALS_PER_MINUTE");
  unsetenv("NOTIFY_QUEUE_SIZE");
}

}  // namespace
}  // namespace quaylock::core
