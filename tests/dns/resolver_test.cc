#include "dns/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "dns/fake_dns.h"

namespace quaylock::dns {
namespace {

using quaylock::testing::eventually;
using quaylock::testing::FakeDns;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

const Strings kHome = {"198.51.100.2", "203.0.113.7", "2001:db8::7"};

constexpr const char* kZone = R"({"names": {
  "home.example.test": {"A": ["203.0.113.7", "198.51.100.2"], "AAAA": ["2001:db8::7"], "ttl": 1},
  "v6.example.test": {"AAAA": ["2001:db8::6"], "ttl": 1},
  "v4.example.test": {"A": ["203.0.113.4"], "ttl": 1},
  "gone.example.test": "nxdomain",
  "slow.example.test": "hang",
  "bad.example.test": "servfail"}})";

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { dns_ = std::make_unique<FakeDns>(kZone); }

  // A resolver asking only the fake server, quick to re-ask (min_ttl 1 s).
  std::unique_ptr<Resolver> start(seconds grace = seconds(3600)) {
    Result<std::unique_ptr<Resolver>> r =
        Resolver::start({.servers = {dns_->server()}, .grace = grace, .min_ttl = seconds(1)},
                        [this] { ++changes_; });
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(*r) : nullptr;
  }

  // The addresses `key` stands for now; nullopt when it is not in the table.
  static std::optional<Strings> addresses(const Resolver& r, const std::string& key) {
    std::shared_ptr<const NameTable> table = r.table();
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second.addresses;
  }

  std::unique_ptr<FakeDns> dns_;
  std::atomic<int> changes_{0};
};

// A and AAAA of one name in the table's form; case variants and repeats are
// one name; texts that are not names are passed over; each watched name has
// a row, answered or not.
TEST_F(ResolverTest, AnswersAAndAaaaUnderOneKey) {
  std::unique_ptr<Resolver> r = start();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->table()->empty());
  r->watch({"Home.Example.TEST", "home.example.test", "v6.example.test", "10.0.0.1", "", "x"});
  ASSERT_TRUE(eventually([&] { return addresses(*r, "home.example.test") == kHome; }));
  ASSERT_TRUE(
      eventually([&] { return addresses(*r, "v6.example.test") == Strings{"2001:db8::6"}; }));
  std::shared_ptr<const NameTable> table = r->table();
  EXPECT_EQ(table->size(), 2u);
  EXPECT_FALSE(table->at("home.example.test").resolved_at.isZero());
  EXPECT_GT(changes_.load(), 0);
  // A table once taken never changes under its reader.
  const NameTable copy = *table;
  r->watch({});
  ASSERT_TRUE(eventually([&] { return r->table()->empty(); }));
  EXPECT_EQ(*table, copy);
}

// The name is asked again when its TTL runs out, and the new answer replaces
// the old; a name answered NXDOMAIN matches nothing at once, grace or not.
TEST_F(ResolverTest, PicksUpChangesAndDropsNxdomainAtOnce) {
  std::unique_ptr<Resolver> r = start(seconds(3600));
  ASSERT_TRUE(r);
  r->watch({"home.example.test", "gone.example.test"});
  ASSERT_TRUE(eventually([&] { return addresses(*r, "home.example.test") == kHome; }));
  ASSERT_TRUE(eventually([&] { return dns_->queries("gone.example.test") > 0; }));
  EXPECT_EQ(addresses(*r, "gone.example.test"), Strings{});
  EXPECT_TRUE(r->table()->at("gone.example.test").resolved_at.isZero());
  EXPECT_EQ(r->table()->at("gone.example.test").state, NameState::kGone);
  EXPECT_EQ(r->table()->at("home.example.test").state, NameState::kResolved);

  dns_->setZone(R"({"names": {"home.example.test": {"A": ["192.0.2.99"], "ttl": 1}}})");
  ASSERT_TRUE(
      eventually([&] { return addresses(*r, "home.example.test") == Strings{"192.0.2.99"}; }));

  dns_->setZone(R"({"names": {"home.example.test": "nxdomain"}})");
  ASSERT_TRUE(eventually([&] { return addresses(*r, "home.example.test") == Strings{}; }));
  // Gone, not failing: nothing is kept.
  const Resolution home = r->table()->at("home.example.test");
  EXPECT_EQ(home.state, NameState::kGone);
  EXPECT_FALSE(home.since.isZero());
  EXPECT_TRUE(home.cause.empty());
  EXPECT_TRUE(failingNames(*r->table()).names == 0);
}

// A failing server: the last answer is kept (grace 1 h) and comes back to
// life with the next answer.
TEST_F(ResolverTest, FailureKeepsTheLastAnswerUntilRecovery) {
  std::unique_ptr<Resolver> r = start(seconds(3600));
  ASSERT_TRUE(r);
  r->watch({"v4.example.test"});
  const Strings v4 = {"203.0.113.4"};
  ASSERT_TRUE(eventually([&] { return addresses(*r, "v4.example.test") == v4; }));
  const int before = dns_->queries("v4.example.test");
  dns_->setZone(R"({"names": {"v4.example.test": "servfail"}})");
  // A lookup asks at most 4 questions (A and AAAA, two tries each), and the
  // next begins only once it has ended: the ninth question after the switch
  // comes at the earliest from the second lookup after the one under way,
  // so a lookup that failed from start to end has been taken in.
  ASSERT_TRUE(eventually([&] { return dns_->queries("v4.example.test") >= before + 9; }));
  EXPECT_EQ(addresses(*r, "v4.example.test"), v4);
  // Failing, not gone: the last answer held until the grace ends, and why.
  const Resolution failing = r->table()->at("v4.example.test");
  EXPECT_EQ(failing.state, NameState::kFailing);
  EXPECT_FALSE(failing.since.isZero());
  EXPECT_FALSE(failing.cause.empty());
  EXPECT_GT(failing.kept_until.seconds, failing.since.seconds + 3000);
  const Failing summary = failingNames(*r->table());
  EXPECT_EQ(summary.names, 1u);
  EXPECT_EQ(summary.since, failing.since);
  EXPECT_EQ(summary.last_name, "v4.example.test");
  EXPECT_EQ(summary.last_cause, failing.cause);

  dns_->setZone(R"({"names": {"v4.example.test": {"A": ["192.0.2.1"], "ttl": 1}}})");
  ASSERT_TRUE(eventually([&] { return addresses(*r, "v4.example.test") == Strings{"192.0.2.1"}; }));
  EXPECT_EQ(r->table()->at("v4.example.test").state, NameState::kResolved);
  EXPECT_TRUE(r->table()->at("v4.example.test").since.isZero());
}

// With a grace of 1 s, a name whose server stops answering well loses its
// addresses (fail closed), with the retries going on.
TEST_F(ResolverTest, FailureDropsTheAnswerOnceTheGraceEnds) {
  std::unique_ptr<Resolver> r = start(seconds(1));
  ASSERT_TRUE(r);
  r->watch({"home.example.test"});
  ASSERT_TRUE(eventually([&] { return addresses(*r, "home.example.test") == kHome; }));
  for (const char* failure : {"servfail", "hang"}) {
    dns_->setZone(std::string(R"({"names": {"home.example.test": ")") + failure + "\"}}");
    ASSERT_TRUE(eventually([&] { return addresses(*r, "home.example.test") == Strings{}; }))
        << failure;
    dns_->setZone(R"({"names": {"home.example.test": {"A": ["192.0.2.1"], "ttl": 1}}})");
    ASSERT_TRUE(eventually([&] {
      return addresses(*r, "home.example.test") == Strings{"192.0.2.1"};
    })) << failure;
  }
}

// A lookup that never gets a reply holds up no one: other names are
// answered meanwhile, table() and watch() return, and the resolver stops
// without waiting for the lookup to time out.
TEST_F(ResolverTest, HangingLookupDelaysNoOne) {
  std::unique_ptr<Resolver> r = start();
  ASSERT_TRUE(r);
  r->watch({"slow.example.test"});
  ASSERT_TRUE(eventually([&] { return dns_->queries("slow.example.test") > 0; }));
  EXPECT_EQ(addresses(*r, "slow.example.test"), Strings{});
  r->watch({"slow.example.test", "home.example.test"});
  ASSERT_TRUE(eventually([&] { return addresses(*r, "home.example.test") == kHome; }));
  EXPECT_EQ(addresses(*r, "slow.example.test"), Strings{});
  r.reset();
}

// Entries hold full names: a name not found is never tried again under the
// search domains (LOCALDOMAIN stands for resolv.conf's search line).
TEST_F(ResolverTest, NeverAppendsSearchDomains) {
  setenv("LOCALDOMAIN", "search.test", 1);
  std::unique_ptr<Resolver> r = start();
  unsetenv("LOCALDOMAIN");
  ASSERT_TRUE(r);
  r->watch({"gone.example.test"});
  // Two questions (A and AAAA) a lookup; the third begins the next lookup,
  // after the first one ended.
  ASSERT_TRUE(eventually([&] { return dns_->queries("gone.example.test") >= 3; }));
  EXPECT_EQ(dns_->queries("gone.example.test.search.test"), 0);
}

TEST(ResolverStart, RefusesUnusableServers) {
  for (const char* server : {"dns.example:53", "192.0.2.1:0", ""}) {
    Result<std::unique_ptr<Resolver>> r = Resolver::start({.servers = {server}}, nullptr);
    ASSERT_FALSE(r.has_value()) << server;
    EXPECT_NE(r.error().message.find(server), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace quaylock::dns
