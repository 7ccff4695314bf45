// The policy and the settings kept in etcd, against real members (Debian's
// etcd 3.4) on loopback: the import at start, the watch (also from a
// compacted revision), compare-and-swap between two instances, and etcd out
// of reach.
#include "store/etcd_documents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "etcd/endpoint.h"
#include "etcd/etcd_cluster.h"
#include "store/codec.h"
#include "store/store.h"

namespace quaylock::store {
namespace {

namespace fs = std::filesystem;
using etcd_test::EtcdCluster;
using etcd_test::SharedClusterTest;
using quaylock::testing::eventually;
using namespace std::chrono_literals;

std::unique_ptr<etcd::Connection> connect(const EtcdCluster& cluster,
                                          std::chrono::milliseconds timeout = 5s) {
  std::string list;
  for (const std::string& u : cluster.urls()) list += (list.empty() ? "" : ",") + u;
  Result<std::vector<etcd::Endpoint>> endpoints = etcd::parseEndpoints(list);
  EXPECT_TRUE(endpoints.has_value());
  Result<std::unique_ptr<etcd::Connection>> made =
      etcd::Connection::open({.endpoints = *endpoints, .timeout = timeout, .member_timeout = 1s});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// One instance's store kept under `prefix`.
struct Instance {
  Instance(const EtcdCluster& cluster, const std::string& prefix,
           std::chrono::milliseconds timeout = 5s)
      : etcd(connect(cluster, timeout)),
        documents(std::make_unique<EtcdDocuments>(*etcd, prefix)),
        store(std::make_unique<Store>(documents->backend())) {}
  ~Instance() {
    documents->stopWatching();
    etcd->stop();
  }

  Status start(const std::string& policy_file = "/nonexistent/p.json",
               const std::string& settings_file = "/nonexistent/s.json") {
    if (Status opened = documents->open(policy_file, settings_file); !opened) return opened;
    if (Status loaded = store->load(); !loaded) return loaded;
    documents->watch([this] { store->reload(false); });
    return {};
  }

  bool has(const std::string& name) const { return store->snapshot()->find(name) != nullptr; }

  std::unique_ptr<etcd::Connection> etcd;
  std::unique_ptr<EtcdDocuments> documents;
  std::unique_ptr<Store> store;
};

StoreStatus addRule(Store& store, const std::string& name) {
  return store.update([&](PolicyDraft& draft) {
    ProxyRule rule;
    rule.ip_whitelist = true;
    rule.ips.push_back({"203.0.113.7", Time{}, ""});
    draft.put(name, rule);
  });
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quaylock-etcd-docs-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = (fs::path(path_) / name).string();
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string path_;
};

class EtcdDocumentsTest : public SharedClusterTest {
 protected:
  void SetUp() override {
    SharedClusterTest::SetUp();
    if (clusterMissing()) return;
    raw_ = connect(*cluster_);
  }

  // What a key holds now ("" when it does not exist).
  std::string stored(const std::string& key) {
    Result<etcd::RangeResult> read = raw_->run(raw_->client().range(key));
    EXPECT_TRUE(read.has_value());
    return read && !read->kvs.empty() ? read->kvs.front().value : "";
  }
  int64_t put(const std::string& key, const std::string& value) {
    Result<int64_t> done = raw_->run(raw_->client().put(key, value));
    EXPECT_TRUE(done.has_value());
    return done.value_or(0);
  }

  std::unique_ptr<etcd::Connection> raw_;  // another writer
};

TEST_F(EtcdDocumentsTest, TwoInstancesStartingTogetherImportTheirFilesOnce) {
  TempDir dir;
  const std::string prefix = "/import/";
  // Spaces and order as a hand edit left them: stored byte for byte.
  const std::vector<std::string> files = {
      dir.write("a.json", "{ \"proxies\": {\"from-a\": {\"ipWhitelist\": true}} }\n"),
      dir.write("b.json", "{\"proxies\":{\"from-b\":{}}}")};
  const std::string settings = dir.write("s.json", R"({"strictUnlisted":true})");
  Instance a(*cluster_, prefix), b(*cluster_, prefix);
  Status started[2];
  std::thread ta([&] { started[0] = a.start(files[0], settings); });
  std::thread tb([&] { started[1] = b.start(files[1], "/nonexistent/s.json"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(started[0]) << started[0].error().message;
  ASSERT_TRUE(started[1]) << started[1].error().message;
  const std::string policy = stored(prefix + "policy");
  const bool a_first = policy.find("from-a") != std::string::npos;
  std::ifstream in(files[a_first ? 0 : 1]);
  EXPECT_EQ(policy, std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(stored(prefix + "settings"), a_first ? R"({"strictUnlisted":true})" : "");
  const std::string name = a_first ? "from-a" : "from-b";
  for (Instance* i : {&a, &b}) {
    EXPECT_TRUE(i->has(name));
    EXPECT_EQ(i->store->snapshot()->rules().size(), 1u);
  }

  // Keys there already: the files are not even read.
  Instance c(*cluster_, prefix);
  ASSERT_TRUE(c.start(dir.write("bad.json", "{not json"), settings));
  EXPECT_TRUE(c.has(name));

  // Nothing stored yet: a file that cannot be used stops the start, as it
  // does without etcd, and nothing is imported.
  Instance d(*cluster_, "/import-bad/");
  Status refused = d.start(dir.write("bad2.json", "{not json"), settings);
  ASSERT_FALSE(refused.has_value());
  const std::string& message = refused.error().message;
  EXPECT_TRUE(message.starts_with("parse ") &&
              message.find("bad2.json: invalid character") != std::string::npos)
      << message;
  EXPECT_EQ(stored("/import-bad/settings"), "");
}

TEST_F(EtcdDocumentsTest, ChangesElsewhereArriveAlsoWhenTheWatchStartsCompacted) {
  const std::string prefix = "/follow/";
  put(prefix + "policy", R"({"proxies":{"one":{}}})");
  Instance b(*cluster_, prefix);
  // Opened, then left behind: the revision the watch is to start from is
  // compacted before it starts.
  ASSERT_TRUE(b.documents->open("/nonexistent/p.json", "/nonexistent/s.json"));
  ASSERT_TRUE(b.store->load());
  EXPECT_TRUE(b.has("one"));
  put(prefix + "policy", R"({"proxies":{"two":{}}})");
  const int64_t now = put(prefix + "other", "not a document: passed over");
  ASSERT_EQ(cluster_->compact(now), "");
  b.documents->watch([&] { b.store->reload(false); });
  EXPECT_TRUE(eventually([&] { return b.has("two"); }));
  EXPECT_FALSE(b.has("one"));

  // And it carries on: puts, a key removed (what it held stays in force), the
  // settings.
  put(prefix + "policy", R"({"proxies":{"three":{}}})");
  EXPECT_TRUE(eventually([&] { return b.has("three"); }));
  Result<etcd::DeleteResult> removed = raw_->run(raw_->client().deleteRange(prefix + "policy"));
  ASSERT_TRUE(removed.has_value());
  put(prefix + "settings", R"({"strictUnlisted":true})");
  EXPECT_TRUE(
      eventually([&] { return b.store->snapshot()->settings().settings().strict_unlisted; }));
  EXPECT_TRUE(b.has("three"));
  // The next change writes the key again, whole.
  ASSERT_TRUE(addRule(*b.store, "four"));
  Result<RuleMap> rules = decodePolicyFile(stored(prefix + "policy"));
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->size(), 2u);
  EXPECT_TRUE(rules->contains("three") && rules->contains("four"));
}

TEST_F(EtcdDocumentsTest, TwoWritersOfOneKeyBothKeepTheirChange) {
  const std::string prefix = "/cas/";
  Instance a(*cluster_, prefix), b(*cluster_, prefix);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  // The key does not exist yet: both create it at once.
  for (int round = 0; round < 5; ++round) {
    const std::string name_a = "a" + std::to_string(round), name_b = "b" + std::to_string(round);
    StoreStatus done_a, done_b;
    std::thread ta([&] { done_a = addRule(*a.store, name_a); });
    std::thread tb([&] { done_b = addRule(*b.store, name_b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(done_a) << done_a.error().message;
    ASSERT_TRUE(done_b) << done_b.error().message;
    // In force where it was made as soon as it is acknowledged.
    EXPECT_TRUE(a.has(name_a));
    EXPECT_TRUE(b.has(name_b));
  }
  Result<RuleMap> rules = decodePolicyFile(stored(prefix + "policy"));
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->size(), 10u);
  for (Instance* i : {&a, &b}) {
    EXPECT_TRUE(eventually([&] { return i->store->snapshot()->rules().size() == 10; }));
  }
}

// Its own cluster: every member is stopped.
TEST(EtcdOutageTest, OutOfReachChangesAreRefusedAndTheInstanceComesBack) {
  if (EtcdCluster::findProgram("etcd").empty()) {
    GTEST_SKIP() << "etcd is not installed (Debian package etcd-server); `make test` installs it";
  }
  EtcdCluster cluster({.members = 3});
  ASSERT_EQ(cluster.start(), "");
  Instance a(cluster, "/outage/", 1s);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(addRule(*a.store, "before"));
  EXPECT_EQ(a.store->unavailable(), "");

  for (size_t i = 0; i < 3; ++i) cluster.stop(i);
  ASSERT_TRUE(eventually([&] { return !a.store->unavailable().empty(); }));
  EXPECT_NE(a.store->unavailable().find("no member answered"), std::string::npos)
      << a.store->unavailable();
  StoreStatus refused = addRule(*a.store, "during");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreErrorKind::kUnavailable);
  EXPECT_TRUE(refused.error().message.starts_with("policy store unavailable: etcd: "))
      << refused.error().message;
  EXPECT_FALSE(a.has("during"));
  EXPECT_TRUE(a.has("before"));

  // The members come back (together: none has a leader alone).
  std::vector<std::thread> restarts;
  std::string errors[3];
  for (size_t i = 0; i < 3; ++i) restarts.emplace_back([&, i] { errors[i] = cluster.restart(i); });
  for (std::thread& t : restarts) t.join();
  for (const std::string& e : errors) ASSERT_EQ(e, "");
  ASSERT_TRUE(eventually([&] { return a.store->unavailable().empty(); }));
  ASSERT_TRUE(addRule(*a.store, "after"));
  EXPECT_TRUE(a.has("after") && a.has("before") && !a.has("during"));
}

// Its own cluster: the followers are stopped, so the leader takes the
// change but cannot commit it; then the leader stops too and all start
// again, when the old leader may yet commit it. Whatever the instance
// answered, a refusal never comes into force later.
TEST(EtcdOutageTest, AChangeEtcdDidNotSettleIsNeverAnsweredAsARefusal) {
  if (EtcdCluster::findProgram("etcd").empty()) {
    GTEST_SKIP() << "etcd is not installed (Debian package etcd-server); `make test` installs it";
  }
  EtcdCluster cluster({.members = 3});
  ASSERT_EQ(cluster.start(), "");
  Instance a(cluster, "/unsettled/", 2s);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(addRule(*a.store, "before"));
  const std::optional<size_t> leader = cluster.leader();
  ASSERT_TRUE(leader.has_value());
  for (size_t i = 0; i < 3; ++i) {
    if (i != *leader) cluster.stop(i);
  }
  const StoreStatus answered = addRule(*a.store, "during");
  cluster.stop(*leader);
  std::vector<std::thread> restarts;
  std::string errors[3];
  for (size_t i = 0; i < 3; ++i) restarts.emplace_back([&, i] { errors[i] = cluster.restart(i); });
  for (std::thread& t : restarts) t.join();
  for (const std::string& e : errors) ASSERT_EQ(e, "");

  ASSERT_FALSE(answered.has_value()) << "changed without a quorum";
  const StoreErrorKind kind = answered.error().kind;
  EXPECT_NE(kind, StoreErrorKind::kConflict) << answered.error().message;
  if (kind == StoreErrorKind::kUnknownOutcome) {
    EXPECT_TRUE(answered.error().message.starts_with("etcd did not tell whether it was stored: "))
        << answered.error().message;
  }
  // What is stored once etcd is whole again, as a new instance reads it.
  Instance b(cluster, "/unsettled/");
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.has("before"));
  if (kind != StoreErrorKind::kUnknownOutcome) {
    EXPECT_FALSE(b.has("during")) << "refused (" << answered.error().message
                                  << "), and yet in force";
  }
  // Both instances come to enforce the same policy.
  ASSERT_TRUE(eventually([&] { return a.has("during") == b.has("during"); }));
}

}  // namespace
}  // namespace quaylock::store
