#include "admin/sessions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "admin/credentials.h"
#include "admin/gate.h"
#include "http/request.h"

namespace quaylock::admin {
namespace {

class SessionStoreTest : public ::testing::Test {
 protected:
  SessionClock::time_point t_ = SessionClock::time_point() + std::chrono::hours(1000);
  SessionStore::Now now_ = [this] { return t_; };
};

TEST_F(SessionStoreTest, IdentifierIs64LowerHexDigits) {
  SessionStore sessions(now_);
  std::optional<std::string> id = sessions.create(false, "");
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*id, *sessions.create(false, ""));
}

TEST_F(SessionStoreTest, ValidUntilExpiryAndExtendedByEachUse) {
  SessionStore sessions(now_);
  const std::string id = *sessions.create(true, "web");
  t_ += kSessionLifetime;  // exactly at expiry: still valid
  std::optional<SessionInfo> found = sessions.lookup(id);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->scoped);
  EXPECT_EQ(found->proxy_name, "web");
  EXPECT_EQ(found->expires, t_ + kSessionLifetime);

  // Used every 47 hours it never lapses.
  for (int i = 0; i < 5; ++i) {
    t_ += std::chrono::hours(47);
    ASSERT_TRUE(sessions.lookup(id)) << i;
  }
  t_ += kSessionLifetime + std::chrono::seconds(1);
  EXPECT_FALSE(sessions.lookup(id));
  EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(SessionStoreTest, ExpiredSessionsAreSweptWithoutBeingPresented) {
  SessionStore sessions(now_);
  for (int i = 0; i < 3; ++i) sessions.create(false, "");
  t_ += std::chrono::hours(24);
  const std::string young = *sessions.create(false, "");
  t_ += std::chrono::hours(25);  // the first three are past their expiry
  EXPECT_EQ(sessions.size(), 4u);
  sessions.sweep();
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.lookup(young));
}

TEST_F(SessionStoreTest, SignInAtTheCapEvictsTheSoonestToExpire) {
  SessionStore sessions(now_, 3);
  const std::string a = *sessions.create(false, "");
  t_ += std::chrono::seconds(1);
  const std::string b = *sessions.create(false, "");
  t_ += std::chrono::seconds(1);
  const std::string c = *sessions.create(false, "");
  t_ += std::chrono::seconds(1);
  ASSERT_TRUE(sessions.lookup(a));  // a now expires last
  const std::string d = *sessions.create(false, "");
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_FALSE(sessions.lookup(b));
  EXPECT_TRUE(sessions.lookup(a));
  EXPECT_TRUE(sessions.lookup(c));
  EXPECT_TRUE(sessions.lookup(d));
}

TEST_F(SessionStoreTest, RemoveEndsTheSession) {
  SessionStore sessions(now_);
  const std::string id = *sessions.create(false, "");
  sessions.remove(id);
  sessions.remove("not-a-session");
  EXPECT_FALSE(sessions.lookup(id));
  EXPECT_FALSE(sessions.lookup(""));
}

TEST(SessionCookie, FormsAndFirstCookieWins) {
  EXPECT_EQ(sessionCookie("ab12"),
            "quaylock_sid=ab12; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(clearingCookie(), "quaylock_sid=; Path=/; Max-Age=0");

  http::Request request;
  request.addHeader("Cookie", "other=1; quaylock_sid=first");
  request.addHeader("Cookie", "quaylock_sid=second");
  EXPECT_EQ(sessionId(request), "first");
  http::Request none;
  EXPECT_EQ(sessionId(none), "");
}

TEST(Credentials, ExactBytesOnly) {
  Config config{.plugin_user = "admin", .plugin_password = "s3cret"};
  EXPECT_TRUE(config.authRequired());
  EXPECT_TRUE(credentialsOK(config, "admin", "s3cret"));
  for (auto [user, pass] : {std::pair{"Admin", "s3cret"},
                            {"admin", "s3cret "},
                            {"admin", "S3cret"},
                            {"admin", ""},
                            {"", "s3cret"},
                            {"admin ", "s3cret"}}) {
    EXPECT_FALSE(credentialsOK(config, user, pass)) << user << "/" << pass;
  }
  config.plugin_password = " ";
  EXPECT_TRUE(config.authRequired());
  for (auto [user, pass] : {std::pair{"u", ""}, {"", "p"}, {"", ""}}) {
    EXPECT_FALSE((Config{.plugin_user = user, .plugin_password = pass}.authRequired()));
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

}  // namespace
}  // namespace quaylock::admin
