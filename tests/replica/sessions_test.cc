// The shared sessions: their values as pure functions, then the keys they
// are stored under against a real member.
#include "replica/sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/offload.h"
#include "replica/etcd_fixture.h"
#include "replica/session_value.h"

namespace quaylock::replica {
namespace {

TEST(SessionValue, ReadsBackAndNothingElseDoes) {
  admin::SessionInfo admin_session;
  admin_session.expires = admin::SessionClock::now() + std::chrono::hours(48);
  admin::SessionInfo token_session = admin_session;
  token_session.scoped = true;
  // The quotes in the name make the round trip depend on JSON escaping.
  token_session.proxy_name = "web \"1\"";
  token_session.token_hash = admin::hashToken("tok");
  admin::SessionInfo admin_account = admin_session;
  admin_account.account = "alice";
  admin::SessionInfo owner_account = admin_account;
  owner_account.account = "bob";
  owner_account.owner = true;
  owner_account.proxies = {"ssh", "web"};
  for (const admin::SessionInfo& info :
       {admin_session, token_session, admin_account, owner_account}) {
    const std::string value = sessionValue(info);
    // The closing quote is part of the search because the format's own word "token" also begins
    // with "tok"; only the bare token ending a string would match.
    EXPECT_EQ(value.find("tok\""), std::string::npos) << value;
    // The lease is not read from the value: the caller passes it, and it comes back in the session
    // as given.
    std::optional<admin::SessionInfo> back = parseSessionValue(value, 42);
    ASSERT_TRUE(back) << value;
    EXPECT_EQ(back->scoped, info.scoped);
    EXPECT_EQ(back->proxy_name, info.proxy_name);
    EXPECT_EQ(back->token_hash, info.token_hash);
    EXPECT_EQ(back->lease, 42);
    EXPECT_EQ(back->account, info.account);
    EXPECT_EQ(back->owner, info.owner);
    EXPECT_EQ(back->proxies, info.proxies);
    // The expiry need not come back exactly, so up to two seconds either way are accepted.
    EXPECT_LE(std::chrono::abs(back->expires - info.expires), std::chrono::seconds(2)) << value;
  }
  // A SHA-256 is 32 bytes, thus 64 hex digits. The refused values below try 63 digits, and 64
  // characters of which the last is no hex digit.
  const std::string sha(64, 'a');
  for (const std::string& bad :
       {std::string("{}"), std::string("not json"), std::string(R"({"role":"admin"})"),
        std::string(R"({"role":"root","expires":1})"),
        std::string(R"({"role":"token","expires":1,"proxy":"web"})"),
        R"({"role":"token","expires":1,"proxy":"web","tokenSHA256":")" + std::string(63, 'a') +
            "\"}",
        R"({"role":"token","expires":1,"proxy":"web","tokenSHA256":")" + std::string(63, 'a') +
            "g\"}",
        // An owner names its account and its proxies; a token session no account.
        std::string(R"({"role":"owner","expires":1,"proxies":["web"]})"),
        std::string(R"({"role":"owner","expires":1,"account":"bob"})"),
        std::string(R"({"role":"owner","expires":1,"account":"bob","proxies":[1]})"),
        std::string(R"({"role":"admin","expires":1,"account":""})"),
        R"({"role":"token","expires":1,"account":"bob","proxy":"web","tokenSHA256":")" + sha +
            "\"}"}) {
    EXPECT_FALSE(parseSessionValue(bad, 1)) << bad;
  }
  // The counterpart of the last refused value: the same without `account` is read, so it was the
  // account that had it refused.
  EXPECT_TRUE(parseSessionValue(
      R"({"role":"token","expires":1,"proxy":"web","tokenSHA256":")" + sha + "\"}", 1));
}

using SessionsEtcdTest = replica_test::ReplicaEtcdTest;

TEST_F(SessionsEtcdTest, ASessionIsStoredUnderTheSHA256OfItsIdentifierWithALease) {
  // Store and replica refer to each other: the replica is built on `sessions_`, which is then
  // given the replica to publish through.
  sessions_.setReplica(&sharedSessions());
  const std::string id = *sessions_.createScoped("web", "tok-web");
  (void)runToEnd(sessions_.publish(id));
  // Published means stored: no wait.
  Result<etcd::RangeResult> read =
      connection_->run(connection_->client().range("/t/sessions/", true));
  ASSERT_TRUE(read);
  const std::vector<etcd::KeyValue>& stored = read->kvs;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, "/t/sessions/" + admin::sessionKey(id));
  // Neither the identifier nor the token may be readable in etcd: the key holds only what
  // `sessionKey` makes of the identifier.
  EXPECT_EQ(stored[0].value.find(id), std::string::npos);
  EXPECT_EQ(stored[0].value.find("tok-web"), std::string::npos);
  // In etcd a lease of 0 means that the key has none and would stay until deleted.
  EXPECT_NE(stored[0].lease, 0);
  Result<etcd::Lease> lease =
      connection_->run(connection_->client().leaseKeepAlive(stored[0].lease));
  ASSERT_TRUE(lease);
  // The time to live must match the session's lifetime, with up to a minute less allowed.
  EXPECT_GT(lease->ttl, admin::kSessionLifetime.count() - 60);
  EXPECT_LE(lease->ttl, admin::kSessionLifetime.count());

  sessions_.remove(id);
  // The key may outlast the call to `remove` for a moment, so its going is polled for; `keysOnce`
  // fails the test after 30 seconds.
  keysOnce("/t/sessions/", [](const etcd::RangeResult& r) { return r.count == 0; });
}

}  // namespace
}  // namespace quaylock::replica
