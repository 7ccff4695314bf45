/*
 * Checks that forwardedOverTLS reports HTTPS only when the peer is in the trusted list and its
 * first X-Forwarded-Proto line says https. Each row becomes a request with one header line per
 * proto element, and all rows share one trusted network.
 */
#include "addr/forwarded_tls.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "http/request.h"

namespace quaylock::addr {
namespace {

Allowlist compile(const std::vector<const char*>& texts) {
  Allowlist::Builder builder;
  for (const char* t : texts) builder.add(t);
  return std::move(builder).build();
}

// The Secure cookie rests on this: only a trusted proxy's word counts.
TEST(ForwardedOverTLS, OnlyATrustedPeerSaysHTTPS) {
  struct Case {
    const char* peer;
    std::vector<const char*> proto;
    bool tls;
  };
  const Case cases[] = {
      {"10.0.0.5:1", {"https"}, true},          {"10.0.0.5:1", {" HTTPS "}, true},
      {"[::ffff:10.0.0.5]:1", {"https"}, true}, {"10.0.0.5:1", {}, false},
      {"10.0.0.5:1", {"http"}, false},          {"10.0.0.5:1", {"https, http"}, false},
      {"10.0.0.5:1", {"http", "https"}, false},  // the first one counts
      {"203.0.113.50:1", {"https"}, false},
  };
  const Allowlist trusted = compile({"10.0.0.0/8"});
  for (const Case& c : cases) {
    http::Request req;
    req.setRemoteAddr(c.peer);
    for (const char* value : c.proto) req.addHeader("X-Forwarded-Proto", value);
    EXPECT_EQ(forwardedOverTLS(trusted, req.remoteAddr(), req), c.tls)
        << c.peer << " " << (c.proto.empty() ? "-" : c.proto.front());
  }
}

}  // namespace
}  // namespace quaylock::addr
