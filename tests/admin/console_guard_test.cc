/*
 * Checks the console's request guards from the inside out: first the bare decisions on a Host
 * value and on a cross-site write, then the handlers wrapped around them. The wrapped cases use a
 * small handler that raises a flag, so a refusal has to show both the right reply and that the
 * handler did not run. Each case builds its own request and runs the handler to its end before
 * looking at the response.
 */
#include "admin/console_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/offload.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace quaylock::admin {
namespace {

// The same refusal in two forms, JSON for paths under /api/ and plain text for the others. Both
// end in a newline, which is part of the compared body.
constexpr std::string_view kHostRefusedJSON =
    R"({"error":"forbidden: without sign-in the console answers only IP addresses, localhost )"
    R"(and the host names in CONSOLE_HOSTS","ok":false})"
    "\n";
constexpr std::string_view kHostRefusedText =
    "forbidden: without sign-in the console answers only IP addresses, localhost and the host "
    "names in CONSOLE_HOSTS\n";
constexpr std::string_view kCrossOrigin =
    "{\"error\":\"cross-origin request refused\",\"ok\":false}\n";

// Under DNS rebinding a browser still sends the name it was given, so an unlisted name is refused
// even if it leads here, while an IP address written out passes. Names match whole, in any letter
// case and with one trailing dot allowed. A port must be digits, though "quay:" with none passes.
TEST(ConsoleHost, WhatDNSRebindingCannotForge) {
  const std::vector<std::string> listed = {"console.example", "quay"};
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:7300", true},
      {"203.0.113.7:80", true},
      {"[::1]", true},
      {"[::1]:7300", true},
      {"[2001:db8::7]:8443", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"localhost", true},
      {"LocalHost:7300", true},
      {"localhost.", true},
      {"console.example", true},
      {"Console.Example:443", true},
      {"console.example.:443", true},
      {"quay:", true},
      {"", false},
      {":7300", false},
      {"rebind.evil.example", false},
      {"rebind.evil.example:7300", false},
      {"console.example.evil", false},
      {"evil-console.example", false},
      {"localhost.evil.example", false},
      {"sub.console.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.0.0.01", false},        // not an address: a name
      {"2130706433", false},        // likewise
      {"::1", false},               // IPv6 without brackets
      {"[::1", false},              // unclosed
      {"[127.0.0.1]", false},       // brackets hold IPv6 only
      {"[::1]x", false},            // junk after the brackets
      {"[::1]:80x", false},         // port not a number
      {"[fe80::1%25eth0]", false},  // zone
      {"localhost:x", false},
      {"localhost:80:80", false},
      {"console.example:7300:1", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& [host, want] : cases) {
    // The quotes in the message make a trailing space, as in the last case, visible.
    EXPECT_EQ(isConsoleHost(host, listed), want) << "\"" << host << "\"";
  }
  // The name passes above only because it is listed; without the list it is refused.
  EXPECT_FALSE(isConsoleHost("console.example", {}));
}

struct Reply {
  int status;
  std::string body;
  std::string content_type;
  bool reached;  // the handler ran
};

// The flag must be the one the handler was built with by marking(), because the handler sets it
// through a reference. It is cleared here and copied into the reply only after the handler has
// ended.
Reply run(const http::Handler& handler, const http::Request& request, bool& reached) {
  reached = false;
  http::Response response;
  runToEnd(handler(request, response));
  // The header lookup gives a null pointer when the header is absent, which becomes an empty type.
  const std::string* type = response.header("Content-Type");
  return {response.status(), response.body(), type ? *type : "", reached};
}

// Holds a reference to the flag, so the flag must outlive the handler; the tests declare it first,
// in the same scope.
http::Handler marking(bool& reached) {
  return http::plain([&reached](const http::Request&, http::Response& response) {
    reached = true;
    response.setBody("handled");
  });
}

// The Host check applies only while no user and password are configured. With them set, an
// unlisted name and a missing Host header both reach the handler; without them, both get 403.
TEST(ConsoleHost, OnlyWithoutSignIn) {
  const Config open{.console_hosts = {"console.example"}};
  const Config signed_in{.plugin_user = "admin", .plugin_password = "pw"};
  struct Case {
    const Config* config;
    const char* path;
    // nullopt sends no Host header at all, which is not the same as sending an unlisted one.
    std::optional<const char*> host;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {&open, "/", "127.0.0.1:7300", 200, "handled"},
      {&open, "/api/list", "[::1]:7300", 200, "handled"},
      {&open, "/api/list", "console.example", 200, "handled"},
      {&open, "/", "rebind.evil.example:7300", 403, kHostRefusedText},
      {&open, "/login", "rebind.evil.example", 403, kHostRefusedText},
      {&open, "/api/settings", "rebind.evil.example", 403, kHostRefusedJSON},
      {&open, "/api/unknown", "rebind.evil.example", 403, kHostRefusedJSON},
      {&open, "/api/list", std::nullopt, 403, kHostRefusedJSON},
      {&signed_in, "/api/list", "rebind.evil.example", 200, "handled"},
      {&signed_in, "/", std::nullopt, 200, "handled"},
  };
  for (const Case& c : cases) {
    bool reached = false;
    const http::Handler guarded = consoleHostOnly(*c.config, marking(reached));
    http::Request request;
    request.setMethod("GET");
    request.setTarget(c.path);
    if (c.host) request.addHeader("Host", *c.host);
    const Reply got = run(guarded, request, reached);
    const std::string where = std::string(c.path) + " Host " + c.host.value_or("(none)");
    EXPECT_EQ(got.status, c.status) << where;
    EXPECT_EQ(got.body, c.body) << where;
    // Besides the status, the handler must have run exactly when the reply is 200.
    EXPECT_EQ(got.reached, c.status == 200) << where;
    if (c.status == 403) {
      // The expected type follows from the expected body: one that starts with a brace is the JSON
      // form.
      EXPECT_EQ(got.content_type,
                c.body.starts_with("{") ? "application/json" : "text/plain; charset=utf-8")
          << where;
    }
  }
}

TEST(CrossOrigin, RefusesBrowserWritesFromOtherSites) {
  struct Case {
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    bool refused;
  };
  const Case cases[] = {
      {"POST", {}, false},  // curl and scripts
      {"POST", {{"Host", "q.example:7300"}, {"Origin", "https://evil.example"}}, true},
      {"POST", {{"Host", "q.example:7300"}, {"Origin", "http://q.example:7300"}}, false},
      {"POST", {{"Host", "Q.example:7300"}, {"Origin", "http://q.example:7300"}}, false},
      {"POST", {{"Host", "q.example"}, {"Origin", "http://q.example:80"}}, false},
      {"POST", {{"Host", "q.example:7300"}, {"Origin", "http://q.example:7301"}}, true},
      {"POST", {{"Host", "q.example"}, {"Origin", "null"}}, true},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}}, false},
      {"POST", {{"Sec-Fetch-Site", "none"}}, false},
      {"PUT", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"HEAD", {{"Origin", "https://evil.example"}}, false},
      {"OPTIONS", {{"Origin", "https://evil.example"}}, false},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.setMethod(c.method);
    for (auto [name, value] : c.headers) request.addHeader(name, value);
    EXPECT_EQ(isCrossOriginWrite(request), c.refused)
        << c.method << " " << (c.headers.empty() ? "" : c.headers.back().second);
  }
}

// The origin is judged before the method, so a cross-site GET gets 403 and not 405. This is
// stricter than isCrossOriginWrite, which lets a cross-site GET through: on a route that changes
// something, the method is no excuse.
TEST(ChangingRoutes, PostOnlyAndSameOriginWhateverTheMethod) {
  struct Case {
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    int status;  // 200: the handler ran
  };
  const Case cases[] = {
      {"POST", {}, 200},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", {{"Host", "q.example:7300"}, {"Origin", "http://q.example:7300"}}, 200},
      {"GET", {}, 405},
      {"HEAD", {}, 405},
      {"OPTIONS", {}, 405},
      {"PUT", {}, 405},
      {"DELETE", {}, 405},
      {"post", {}, 405},  // methods are case-sensitive
      {"GET", {{"Sec-Fetch-Site", "same-origin"}}, 405},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"HEAD", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"OPTIONS", {{"Host", "q.example"}, {"Origin", "https://evil.example"}}, 403},
      {"GET", {{"Host", "q.example"}, {"Origin", "https://evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    bool reached = false;
    const http::Handler guarded = postOnly(marking(reached));
    http::Request request;
    request.setMethod(c.method);
    request.setTarget("/api/rule/remove");
    // A usable body, so that a refusal can only come from the method or the headers.
    request.setBody(R"({"name":"web"})");
    for (auto [name, value] : c.headers) request.addHeader(name, value);
    http::Response response;
    runToEnd(guarded(request, response));
    // Appended, not " " + ...: GCC 12 at -O3 warns falsely (-Wrestrict) there.
    const std::string where =
        std::string(c.method) +
        (c.headers.empty() ? "" : std::string(" ").append(c.headers.back().second));
    EXPECT_EQ(response.status(), c.status) << where;
    EXPECT_EQ(reached, c.status == 200) << where;
    const std::string* allow = response.header("Allow");
    if (c.status == 405) {
      EXPECT_EQ(response.body(), "method not allowed\n") << where;
      ASSERT_NE(allow, nullptr) << where;
      // A 405 reply has to name the methods that are taken; HTTP requires the Allow header there.
      EXPECT_EQ(*allow, "POST") << where;
    } else {
      // The other replies, 403 included, must not carry the header.
      EXPECT_EQ(allow, nullptr) << where;
    }
    if (c.status == 403) {
      EXPECT_EQ(response.body(), kCrossOrigin) << where;
    }
  }
}

// A route may take more than one method, and the list given is sent back unchanged in Allow. HEAD
// is not implied by GET, and "GETPOST" is refused because it equals neither name in the list.
TEST(ChangingRoutes, AllowListsEveryMethodTaken) {
  for (const auto& [method, refused] : std::vector<std::pair<const char*, bool>>{
           {"GET", false}, {"POST", false}, {"HEAD", true}, {"PUT", true}, {"GETPOST", true}}) {
    http::Request request;
    request.setMethod(method);
    http::Response response;
    // A true result means that the reply has already been filled in, so the status and header are
    // checked only then.
    EXPECT_EQ(refusedChange(request, response, "GET, POST"), refused) << method;
    if (refused) {
      EXPECT_EQ(response.status(), 405) << method;
      ASSERT_NE(response.header("Allow"), nullptr) << method;
      EXPECT_EQ(*response.header("Allow"), "GET, POST") << method;
    }
  }
}

}  // namespace
}  // namespace quaylock::admin
