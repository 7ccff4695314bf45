// What instances share in etcd besides the policy: the values and key names
// as pure functions, then the audit history's bound and the stored session
// keys against a real member.
#include "core/shared_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd/connection.h"
#include "etcd/endpoint.h"
#include "etcd/etcd_cluster.h"

namespace quaylock::core {
namespace {

using etcd_test::EtcdCluster;

// The count covers all stored keys, while the list holds only the oldest ones read. The result is
// the first min(count - keep, batch, keys read) of them: 8 stored with 5 to keep gives three.
TEST(SharedState, KeysToTrimAreTheOldestBeyondTheBoundAFewAtATime) {
  std::vector<etcd::KeyValue> oldest;
  for (const char* k : {"a", "b", "c", "d"}) oldest.push_back({.key = k});
  struct Case {
    int64_t count;
    size_t keep;
    size_t batch;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {3, 5, 16, {}},                     // under the bound
      {5, 5, 16, {}},                     // at it
      {6, 5, 16, {"a"}},                  // one over
      {8, 5, 16, {"a", "b", "c"}},        // three over
      {100, 5, 2, {"a", "b"}},            // far over: a batch at a time
      {100, 5, 16, {"a", "b", "c", "d"}}  // no more than were read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keysToTrim(c.count, oldest, c.keep, c.batch), c.want) << c.count << " " << c.keep;
  }
}

TEST(SharedState, AuditKeysSortByTimeThenWriter) {
  const std::string early = auditKey("/q/audit/", Time{1'700'000'000, 5'000}, "0000aaaa", 9);
  const std::string later = auditKey("/q/audit/", Time{1'700'000'000, 6'000}, "0000aaaa", 1);
  const std::string next = auditKey("/q/audit/", Time{1'700'000'000, 6'000}, "0000aaaa", 10);
  // The time is in microseconds, padded to 20 digits: 1'700'000'000 s and 5'000 ns make
  // 1700000000000005. The writer follows, then the counter padded to 10 digits.
  EXPECT_EQ(early, "/q/audit/00001700000000000005-0000aaaa-0000000009");
  EXPECT_LT(early, later);
  EXPECT_LT(later, next);  // counters are padded: 10 after 1
  // This time has one digit fewer, so without padding its leading 9 would sort after the 1. The
  // higher writer name does not matter, because the time is compared first.
  EXPECT_LT(auditKey("/q/audit/", Time{999'999'999, 0}, "ffffffff", 0), early);
}

TEST(SharedState, SessionValuesReadBackAndNothingElseDoes) {
  admin::SessionInfo admin_session;
  admin_session.expires = admin::SessionClock::now() + std::chrono::hours(48);
  admin::SessionInfo token_session = admin_session;
  token_session.scoped = true;
  // The quotes in the name check that it is escaped when written and restored when read.
  token_session.proxy_name = "web \"1\"";
  token_session.token_hash = admin::hashToken("tok");
  for (const admin::SessionInfo& info : {admin_session, token_session}) {
    const std::string value = sessionValue(info);
    // The search includes the closing quote because the role "token" also contains "tok". Only the
    // hash of the token may be stored.
    EXPECT_EQ(value.find("tok\""), std::string::npos) << value;
    std::optional<admin::SessionInfo> back = parseSessionValue(value, 42);
    ASSERT_TRUE(back) << value;
    EXPECT_EQ(back->scoped, info.scoped);
    EXPECT_EQ(back->proxy_name, info.proxy_name);
    EXPECT_EQ(back->token_hash, info.token_hash);
    // The lease comes from the second argument of parseSessionValue.
    EXPECT_EQ(back->lease, 42);
    // The expiry need only survive to within two seconds, which leaves room for rounding in the
    // stored form.
    EXPECT_LE(std::chrono::abs(back->expires - info.expires), std::chrono::seconds(2)) << value;
  }
  const std::string sha(64, 'a');
  // In order: no fields, not JSON, no expiry, an unknown role, a token session without a hash, a
  // hash of 63 digits, and one of 64 characters whose last is not a hex digit.
  for (const std::string& bad :
       {std::string("{}"), std::string("not json"), std::string(R"({"role":"admin"})"),
        std::string(R"({"role":"root","expires":1})"),
        std::string(R"({"role":"token","expires":1,"proxy":"web"})"),
        R"({"role":"token","expires":1,"proxy":"web","tokenSHA256":")" + std::string(63, 'a') +
            "\"}",
        R"({"role":"token","expires":1,"proxy":"web","tokenSHA256":")" + std::string(63, 'a') +
            "g\"}"}) {
    EXPECT_FALSE(parseSessionValue(bad, 1)) << bad;
  }
  // The same fields with 64 hex digits are accepted, so it was the hash, not the expiry of 1, that
  // failed the two values before it.
  EXPECT_TRUE(parseSessionValue(
      R"({"role":"token","expires":1,"proxy":"web","tokenSHA256":")" + sha + "\"}", 1));
}

// One member is enough here; the e2e tests run three.
class SharedStateEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (EtcdCluster::findProgram("etcd").empty()) {
      GTEST_SKIP() << "etcd is not installed (Debian package etcd-server); `make test` installs it";
    }
    cluster_ = std::make_unique<EtcdCluster>(EtcdCluster::Options{.members = 1});
    ASSERT_EQ(cluster_->start(), "");
    std::string list;
    for (const std::string& u : cluster_->urls()) list += (list.empty() ? "" : ",") + u;
    Result<std::vector<etcd::Endpoint>> endpoints = etcd::parseEndpoints(list);
    ASSERT_TRUE(endpoints);
    Result<std::unique_ptr<etcd::Connection>> connection =
        etcd::Connection::open({.endpoints = *endpoints});
    ASSERT_TRUE(connection) << connection.error().message;
    connection_ = std::move(*connection);
  }
  // Writes under way on the etcd thread end before what they use goes.
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed, when there may be no connection.
    if (connection_) connection_->stop();
    shared_.reset();
  }

  // The reference holds until the next call or TearDown, as the fixture owns the object.
  SharedState& shared(SharedStateOptions options) {
    shared_ = std::make_unique<SharedState>(connection_->client(), connection_->executor(),
                                            std::move(options), sessions_, regulator_);
    return *shared_;
  }

  // The keys under `prefix` once `done` holds of them (polled; fails after
  // 30 s).
  std::vector<etcd::KeyValue> keysOnce(const std::string& prefix,
                                       const std::function<bool(const etcd::RangeResult&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      // A failed read counts as not done yet and is tried again until the deadline.
      Result<etcd::RangeResult> read = connection_->run(connection_->client().range(prefix, true));
      if (read && done(*read)) return read->kvs;
      if (std::chrono::steady_clock::now() > deadline) {
        // This marks the test as failed but does not end it: the caller goes on with an empty
        // list.
        ADD_FAILURE() << "keys under " << prefix << " never reached the expected state";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Members are destroyed in reverse order, so the connection goes before the session store and
  // regulator, and the etcd member it talks to goes last.
  std::unique_ptr<EtcdCluster> cluster_;
  admin::SessionStore sessions_;
  throttle::SigninRegulator regulator_{{}};
  std::unique_ptr<etcd::Connection> connection_;
  std::unique_ptr<SharedState> shared_;
};

TEST_F(SharedStateEtcdTest, AuditHistoryIsTrimmedToItsBoundAndReadNewestFirst) {
  SharedState& audit = shared({.prefix = "/t/", .audit_history = 5});
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) {
    lines.push_back(R"({"n":)" + std::to_string(i) + "}");
    // The times are a second apart, so key order is the order of appending.
    audit.append(lines.back(), Time{1'700'000'000 + i, 0});
  }
  // Each write trims the oldest few: once the last is in, five are left.
  std::vector<etcd::KeyValue> kept = keysOnce("/t/audit/", [&](const etcd::RangeResult& r) {
    // A count of five can also occur while later writes are under way, so the last line must be
    // there too.
    return r.count == 5 && !r.kvs.empty() && r.kvs.back().value == lines.back();
  });
  ASSERT_EQ(kept.size(), 5u);
  // Of twelve lines the first 12 - 5 = 7 are trimmed, so the oldest one kept is lines[7].
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].value, lines[7 + i]);

  boost::asio::io_context io;
  // Starts as an error, so the check below fails unless the read has put a result here.
  Result<std::vector<std::string>> newest = fail("not read");
  boost::asio::co_spawn(io, audit.newest(3),
                        [&](std::exception_ptr, auto read) { newest = std::move(read); });
  // Returns once the coroutine has finished and its handler has run on this thread, so the result
  // can be read without a lock.
  io.run();
  ASSERT_TRUE(newest) << newest.error().message;
  EXPECT_EQ(*newest, (std::vector<std::string>{lines[11], lines[10], lines[9]}));
}

TEST_F(SharedStateEtcdTest, ASessionIsStoredUnderTheSHA256OfItsIdentifierWithALease) {
  // Set before the session is created, so that publish() has somewhere to store it.
  sessions_.setReplica(&shared({.prefix = "/t/"}));
  const std::string id = *sessions_.createScoped("web", "tok-web");
  boost::asio::io_context io;
  boost::asio::co_spawn(io, sessions_.publish(id), [](std::exception_ptr) {});
  io.run();
  // Published means stored: no wait.
  Result<etcd::RangeResult> read =
      connection_->run(connection_->client().range("/t/sessions/", true));
  ASSERT_TRUE(read);
  const std::vector<etcd::KeyValue>& stored = read->kvs;
  ASSERT_EQ(stored.size(), 1u);
  // The key is derived from the identifier. Neither the identifier nor the token may be readable
  // in the value, as the next two checks confirm.
  EXPECT_EQ(stored[0].key, "/t/sessions/" + admin::sessionKey(id));
  EXPECT_EQ(stored[0].value.find(id), std::string::npos);
  EXPECT_EQ(stored[0].value.find("tok-web"), std::string::npos);
  EXPECT_NE(stored[0].lease, 0);
  // Renewing the lease is used here to learn its TTL, which must be at most the session lifetime
  // and less than 60 s short of it.
  Result<etcd::Lease> lease =
      connection_->run(connection_->client().leaseKeepAlive(stored[0].lease));
  ASSERT_TRUE(lease);
  EXPECT_GT(lease->ttl, admin::kSessionLifetime.count() - 60);
  EXPECT_LE(lease->ttl, admin::kSessionLifetime.count());

  sessions_.remove(id);
  // Removal is not awaited as publishing was, so the key's disappearance has to be polled for.
  keysOnce("/t/sessions/", [](const etcd::RangeResult& r) { return r.count == 0; });
}

}  // namespace
}  // namespace quaylock::core
