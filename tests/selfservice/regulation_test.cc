// The public endpoint under sign-in regulation: invalid tokens count against
// the caller's address, and a banned address is refused before its token is
// looked at, whatever it asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/offload.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "selfservice/routes.h"
#include "store/store.h"
#include "throttle/test_support.h"

namespace quaylock::selfservice {
namespace {

// Sends sequences of POST and DELETE requests through the router to the public self-service route
// and compares the status, body and retry time of each answer. The calls of one case share a
// store, a regulator and a service, so their order matters: the third invalid token from an
// address is still answered 400, and what follows from that address gets 429. Each case starts
// with a new set of these objects, because the cases use the same caller address and a ban would
// otherwise carry over.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

using testing::retryAfter;

// One request and the answer it must get. The texts are held as bare pointers, so strings built at
// run time must outlive the table. A null retry_after stands for the helper's answer "none".
struct Call {
  const char* method;
  const char* body;
  const char* peer;
  int status;
  const char* reply;  // without the newline
  const char* retry_after = nullptr;
};

TEST(SelfServiceRegulation, Sequences) {
  const std::string valid = std::string(R"({"token":")") + kToken + R"(","ip":"203.0.113.9"})";
  constexpr char kBad[] = R"({"token":"guess","ip":"203.0.113.9"})";
  constexpr char kA[] = "198.51.100.1:1";
  constexpr char kInvalid[] = R"({"error":"invalid token","ok":false})";
  // The 300 s in this text must agree with the retry time "300" that the same calls expect.
  constexpr char kBanned[] =
      R"({"error":"too many failed sign-ins; try again in 300 s","ok":false})";
  const std::string added = R"({"ip":"203.0.113.9","ok":true,"proxyName":"web"})";
  // In the second case four refusals come before the valid add; had they counted, the third would
  // have banned the address and the add would get 429. In the third case a valid add stands
  // between the second and third invalid token, and the ban still follows the third.
  const struct {
    const char* name;
    std::vector<Call> calls;
  } cases[] = {
      {"invalid tokens ban the address for both methods",
       {{"POST", kBad, kA, 400, kInvalid},
        {"DELETE", kBad, kA, 400, kInvalid},
        {"POST", kBad, kA, 400, kInvalid},
        {"POST", valid.c_str(), kA, 429, kBanned, "300"},
        {"DELETE", valid.c_str(), kA, 429, kBanned, "300"},
        {"POST", "not json", kA, 429, kBanned, "300"},
        {"POST", valid.c_str(), "198.51.100.2:1", 200, added.c_str()}}},
      {"other refusals count nothing",
       {{"POST", R"({"token":" "})", kA, 400, R"({"error":"token required","ok":false})"},
        {"POST", R"({"token":"guess","ip":"nope"})", kA, 400,
         R"({"error":"invalid IP or CIDR","ok":false})"},
        {"POST", "[]", kA, 400, R"({"error":"Invalid JSON","ok":false})"},
        {"DELETE", R"({"token":"guess"})", kA, 400,
         R"({"error":"token and ip required","ok":false})"},
        {"POST", valid.c_str(), kA, 200, added.c_str()}}},
      {"a valid token does not clear the count",
       {{"POST", kBad, kA, 400, kInvalid},
        {"POST", kBad, kA, 400, kInvalid},
        {"POST", valid.c_str(), kA, 200, added.c_str()},
        {"POST", kBad, kA, 400, kInvalid},
        {"POST", valid.c_str(), kA, 429, kBanned, "300"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Store store;
    store.update([](store::Draft& draft) {
      store::ProxyRule web;
      web.ip_allowlist = true;
      web.token = kToken;
      draft.put("web", web);
    });
    testing::NoLocator locator;
    testing::TestRegulator regulated;
    SelfService service{store, locator, regulated.regulator};
    http::Router router;
    addSelfServiceRoutes(router, service);
    int index = 0;
    for (const Call& call : c.calls) {
      http::Request request;
      request.setMethod(call.method);
      request.setTarget("/api/public/whitelist");
      request.setBody(call.body);
      request.setRemoteAddr(call.peer);
      http::Response response;
      // Each call is run to its end before the next is built, so a failure is already counted when
      // the next request arrives.
      runToEnd(router.dispatch(request, response));
      EXPECT_EQ(response.status(), call.status) << "call " << index;
      EXPECT_EQ(response.body(), std::string(call.reply) + "\n") << "call " << index;
      EXPECT_EQ(retryAfter(response), call.retry_after ? call.retry_after : "none")
          << "call " << index;
      ++index;
    }
  }
}

}  // namespace
}  // namespace quaylock::selfservice
