// The policy and the settings kept in etcd, against real members (Debian's
// etcd 3.4) on loopback: the import and the migration at start, the watch
// (also from a compacted revision), compare-and-swap between two instances,
// the request limit, and etcd out of reach.
#include "store/etcd_documents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

// Joins the member URLs with commas, because parseEndpoints takes them as one string: two members
// give "u1,u2". `timeout` is what a test may shorten; the limit for a single member stays at 1s
// either way.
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

  // Opens, loads and only then watches, so a change reported by the watch finds a loaded store to
  // reload. The first step that fails ends the start with its error, and no watch is begun. The
  // default paths name no existing file, which leaves nothing to import.
  Status start(const std::string& policy_file = "/nonexistent/p.json",
               const std::string& settings_file = "/nonexistent/s.json") {
    if (Status opened = documents->open(policy_file, settings_file); !opened) return opened;
    if (Status loaded = store->load(); !loaded) return loaded;
    documents->watch([this] { store->reload(false); });
    return {};
  }

  bool has(const std::string& name) const { return store->snapshot()->find(name) != nullptr; }

  // Declared in the order they depend on each other: the documents are built on the connection and
  // the store on the documents. Members are initialized in this order and destroyed in reverse, so
  // reordering them would break the constructor above.
  std::unique_ptr<etcd::Connection> etcd;
  std::unique_ptr<EtcdDocuments> documents;
  std::unique_ptr<Store> store;
};

StoreStatus addRule(Store& store, const std::string& name) {
  return store.update([&](Draft& draft) {
    ProxyRule rule;
    rule.ip_allowlist = true;
    rule.ips.push_back({"203.0.113.7", Time{}, ""});
    draft.put(name, rule);
  });
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quaylock-etcd-docs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a string of our
    // own.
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
    // Without a cluster there is nothing to connect to, so this has to return before `cluster_` is
    // dereferenced.
    if (clusterMissing()) return;
    raw_ = connect(*cluster_);
  }

  // What a key holds now ("" when it does not exist).
  std::string stored(const std::string& key) {
    Result<etcd::RangeResult> read = raw_->run(raw_->client().range(key));
    EXPECT_TRUE(read.has_value());
    return read && !read->kvs.empty() ? read->kvs.front().value : "";
  }
  // The keys under <prefix>rules/, with their values.
  std::map<std::string, std::string> rulesUnder(const std::string& prefix) {
    Result<etcd::RangeResult> read = raw_->run(raw_->client().range(prefix + "rules/", true));
    EXPECT_TRUE(read.has_value());
    std::map<std::string, std::string> out;
    for (const etcd::KeyValue& kv : read ? read->kvs : std::vector<etcd::KeyValue>()) {
      out[kv.key] = kv.value;
    }
    return out;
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
  EXPECT_EQ(stored(prefix + "layout"), "2");
  const bool a_first = !stored(prefix + "rules/from-a").empty();
  EXPECT_EQ(rulesUnder(prefix).size(), 1u);
  EXPECT_EQ(stored(prefix + "rules/from-a"), a_first ? R"({"ips":[],"ipWhitelist":true})" : "");
  EXPECT_EQ(stored(prefix + "settings"), a_first ? R"({"strictUnlisted":true})" : "");
  // Layout 1's key holds what an older version cannot take for a policy.
  EXPECT_FALSE(decodePolicyFile(stored(prefix + "policy")).has_value());
  EXPECT_EQ(a_first, a.documents->migration().has_value());
  EXPECT_NE(a_first, b.documents->migration().has_value());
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
  EXPECT_EQ(stored("/import-bad/layout"), "");
}

TEST_F(EtcdDocumentsTest, LayoutOneIsMigratedOnceByOneOfTwoInstances) {
  const std::string prefix = "/migrate/";
  // More rules than one transaction takes.
  std::string policy = R"({"proxies":{)";
  for (int i = 0; i < 300; ++i) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a literal plus a temporary string.
    policy.append(i ? "," : "").append("\"r").append(std::to_string(i));
    policy += R"(":{"ips":[{"ip":"10.0.0.1","addedAt":"2026-01-01T00:00:00Z"}]})";
  }
  policy += R"(,"my web/α":{"geoRestrict":true,"allowedCountries":["DE"]}}})";
  put(prefix + "policy", policy);
  put(prefix + "settings", R"({"strictUnlisted":true})");
  Instance a(*cluster_, prefix), b(*cluster_, prefix);
  Status started[2];
  std::thread ta([&] { started[0] = a.start(); });
  std::thread tb([&] { started[1] = b.start(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(started[0]) << started[0].error().message;
  ASSERT_TRUE(started[1]) << started[1].error().message;
  EXPECT_NE(a.documents->migration().has_value(), b.documents->migration().has_value());
  EXPECT_EQ(stored(prefix + "layout"), "2");
  EXPECT_EQ(stored(prefix + "settings"), R"({"strictUnlisted":true})");
  EXPECT_EQ(stored(prefix + "rules/my%20web%2F%CE%B1"),
            R"({"ips":[],"allowedCountries":["DE"],"geoRestrict":true})");
  EXPECT_EQ(rulesUnder(prefix).size(), 301u);
  for (Instance* i : {&a, &b}) {
    EXPECT_EQ(i->store->snapshot()->rules().size(), 301u);
    EXPECT_TRUE(i->has("my web/α"));
    // Migrated as the store reads a rule of layout 1: the allowlist on.
    EXPECT_TRUE(i->store->snapshot()->find("r7")->rule().ip_allowlist);
  }

  // A layout this version does not know stops the start.
  put("/later/layout", "3");
  Instance c(*cluster_, "/later/");
  Status refused = c.start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "etcd key /later/layout holds layout \"3\", which this version does not know (it "
            "keeps the policy as layout 2)");
}

TEST_F(EtcdDocumentsTest, ChangesElsewhereArriveAlsoWhenTheWatchStartsCompacted) {
  const std::string prefix = "/follow/";
  Instance b(*cluster_, prefix);
  // Opened, then left behind: the revision the watch is to start from is
  // compacted before it starts.
  ASSERT_TRUE(b.documents->open("/nonexistent/p.json", "/nonexistent/s.json"));
  put(prefix + "rules/one", "{}");
  Instance a(*cluster_, prefix);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.store->load());
  EXPECT_FALSE(b.has("one"));
  put(prefix + "rules/two", "{}");
  ASSERT_TRUE(raw_->run(raw_->client().deleteRange(prefix + "rules/one")));
  const int64_t now = put(prefix + "other", "not a document: passed over");
  ASSERT_EQ(cluster_->compact(now), "");
  b.documents->watch([&] { b.store->reload(false); });
  EXPECT_TRUE(eventually([&] { return b.has("two"); }));
  EXPECT_FALSE(b.has("one"));

  // And it carries on: a rule put, a rule removed, the settings.
  put(prefix + "rules/three", "{}");
  EXPECT_TRUE(eventually([&] { return b.has("three"); }));
  ASSERT_TRUE(raw_->run(raw_->client().deleteRange(prefix + "rules/two")));
  EXPECT_TRUE(eventually([&] { return !b.has("two"); }));
  put(prefix + "settings", R"({"strictUnlisted":true})");
  EXPECT_TRUE(
      eventually([&] { return b.store->snapshot()->settings().settings().strict_unlisted; }));

  // A rule that cannot be used keeps its last good form and is not written
  // over; the others still change.
  put(prefix + "rules/three", "{not json");
  ASSERT_TRUE(eventually([&] { return !b.store->unusable().empty(); }));
  EXPECT_TRUE(b.has("three"));
  StoreStatus refused = b.store->update([](Draft& d) { d.erase("three"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::kUnusable);
  ASSERT_TRUE(addRule(*b.store, "four"));
  put(prefix + "rules/three", "{}");
  ASSERT_TRUE(eventually([&] { return b.store->unusable().empty(); }));

  // The layout key removed (the prefix emptied by hand): the rules in force
  // stay, and changes to them are refused until it is back.
  ASSERT_TRUE(raw_->run(raw_->client().deleteRange(prefix, true)));
  ASSERT_TRUE(eventually([&] { return !b.store->unusable().empty(); }));
  EXPECT_TRUE(b.has("three") && b.has("four"));
  ASSERT_FALSE(addRule(*b.store, "five"));
  put(prefix + "layout", "2");
  ASSERT_TRUE(eventually([&] { return b.store->unusable().empty() && !b.has("three"); }));
  ASSERT_TRUE(addRule(*b.store, "five"));
  EXPECT_EQ(rulesUnder(prefix).size(), 1u);
}

TEST_F(EtcdDocumentsTest, WritersOfDifferentRulesNeverConflictAndOfOneRuleBothKeepTheirChange) {
  const std::string prefix = "/cas/";
  Instance a(*cluster_, prefix), b(*cluster_, prefix);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const uint64_t conflicts = storeMetrics().conflicts.value(0);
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
  EXPECT_EQ(storeMetrics().conflicts.value(0), conflicts);
  EXPECT_EQ(rulesUnder(prefix).size(), 10u);
  for (Instance* i : {&a, &b}) {
    EXPECT_TRUE(eventually([&] { return i->store->snapshot()->rules().size() == 10; }));
  }
  // One rule from both at once: each address kept.
  for (int round = 0; round < 5; ++round) {
    const std::string ip_a = "198.51.100." + std::to_string(round);
    const std::string ip_b = "192.0.2." + std::to_string(round);
    const auto add = [](Store& store, const std::string& ip) {
      return store.update([&](Draft& d) { d.edit("a0")->ips.push_back({ip, Time{}, ""}); });
    };
    StoreStatus done_a, done_b;
    std::thread ta([&] { done_a = add(*a.store, ip_a); });
    std::thread tb([&] { done_b = add(*b.store, ip_b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(done_a) << done_a.error().message;
    ASSERT_TRUE(done_b) << done_b.error().message;
  }
  Result<std::optional<ProxyRule>> shared = decodeRuleRecord(stored(prefix + "rules/a0"));
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((*shared)->ips.size(), 11u);
}

TEST_F(EtcdDocumentsTest, ARuleLargerThanEtcdTakesIsRefusedNamingIt) {
  const std::string prefix = "/large/";
  Instance a(*cluster_, prefix);
  a.documents =
      std::make_unique<EtcdDocuments>(*a.etcd, prefix, EtcdLimits{.max_request_bytes = 64 * 1024});
  a.store = std::make_unique<Store>(a.documents->backend());
  ASSERT_TRUE(a.start());
  StoreStatus refused = a.store->update([](Draft& d) {
    ProxyRule rule;
    for (int i = 0; i < 2000; ++i) rule.ips.push_back({"10.1." + std::to_string(i), Time{}, ""});
    d.put("web", rule);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::kTooLarge);
  EXPECT_TRUE(refused.error().message.starts_with("change refused: rule \"web\" is "))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("etcd accepts at most 64.0 KiB"), std::string::npos)
      << refused.error().message;
  ASSERT_TRUE(a.documents->lastTooLarge().has_value());
  EXPECT_EQ(a.documents->lastTooLarge()->rule, "web");
  EXPECT_FALSE(a.has("web"));
  ASSERT_TRUE(addRule(*a.store, "small"));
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
