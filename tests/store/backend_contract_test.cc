// What every backend promises the store, run on each: files, etcd (three
// real members on loopback) and an in-memory fake. Two instances share one
// place: two stores over the same directory, the same etcd prefix, or the
// same fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "etcd/endpoint.h"
#include "etcd/etcd_cluster.h"
#include "json/write.h"
#include "store/backend.h"
#include "store/codec.h"
#include "store/document_backend.h"
#include "store/etcd_documents.h"
#include "store/files.h"
#include "store/store.h"

namespace quaylock::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quaylock::testing::eventually;

// Its single rule, "web", is the key that storeRaw() of the etcd place uses for unreadable
// content, so both kinds of hand edit land on the same rule.
constexpr std::string_view kPolicy = R"({"proxies":{"web":{"ipWhitelist":true}}})";
constexpr std::string_view kSettings = R"({"strictUnlisted":true})";

// Indexes the two-element document arrays, so it holds only while the kinds' values are 0 and 1.
size_t slot(DocumentKind kind) { return static_cast<size_t>(kind); }

// The change that stores `policy` (and removes `removed`), as `backend`
// takes it: the whole document, or its rules one by one.
Changes policyChange(const Backend& backend, std::string_view policy,
                     const std::vector<std::string>& removed = {}) {
  Changes out;
  // A whole document replaces the old one, so a rule left out of `policy` is gone without
  // `removed` being looked at.
  if (!backend.keepsRulesApart()) {
    out.policy = std::string(policy);
    return out;
  }
  Result<RuleMap> rules = decodePolicyFile(policy);
  EXPECT_TRUE(rules.has_value());
  for (const auto& [name, rule] : *rules) {
    // A null rule in the policy text becomes an entry without bytes, the same form that a removal
    // takes below.
    out.rules.push_back({name, rule ? std::optional(encodeRuleRecord(*rule)) : std::nullopt});
  }
  // For a policy of {"proxies":{}} and `removed` {"web"} the loop above adds nothing, and the
  // whole change is one entry, "web" without bytes.
  for (const std::string& name : removed) out.rules.push_back({name, std::nullopt});
  return out;
}

// The rules a load found, whole document or rule by rule.
RuleMap loadedRules(const DocumentRead& read) {
  RuleMap out;
  if (!read.per_rule) {
    Result<RuleMap> rules = decodePolicyFile(read.bytes);
    EXPECT_TRUE(rules.has_value()) << read.bytes;
    // The failed expectation does not end the function, so a document that cannot be decoded gives
    // an empty map instead of a dereferenced error.
    return rules.value_or(RuleMap());
  }
  for (const RuleRead& r : read.rules) {
    Result<std::optional<ProxyRule>> rule = decodeRuleRecord(r.bytes);
    EXPECT_TRUE(rule.has_value()) << r.bytes;
    // A record marked missing leaves no entry, while a rule stored as null keeps its name with an
    // empty value, as decodePolicyFile() has it.
    if (!r.missing && rule) out.insert_or_assign(r.name, *rule);
  }
  return out;
}

// Text that does not decode gives an empty map, the same as a policy without rules. A comparison
// with rulesOf(kPolicy), which holds "web", still tells the two apart.
RuleMap rulesOf(std::string_view policy) { return decodePolicyFile(policy).value_or(RuleMap()); }

// Both documents of one place, kept in memory; every commit compares the
// version its backend last loaded. Instances use it from their own threads,
// as they would a shared store: each load and commit is one atomic step.
struct FakeShared {
  std::mutex mu;
  // Indexed by slot(); an empty optional is a document never stored, which differs from one stored
  // as "".
  std::array<std::optional<std::string>, 2> documents;  // guarded by mu
  // Starts at 1 while a backend's seen_ starts at 0, so the first load of a new instance reports a
  // change even without `always`.
  Backend::Version version = 1;                         // guarded by mu
};

// Keeps no content of its own, only the version it last saw. Writers are kept apart by comparing
// versions: a commit goes through only if the shared version is still the one its caller names.
class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeShared> shared) : shared_(std::move(shared)) {}

  std::string name(DocumentKind kind) const override {
    return "fake " + std::string(kDocumentNames[slot(kind)]);
  }
  std::string where(DocumentKind kind) const override { return name(kind); }

  Loaded load(bool always) override {
    std::lock_guard lock(shared_->mu);
    Loaded out;
    // One version covers both documents, so a write to the settings marks the policy as changed
    // too. It must be worked out before seen_ is moved up below.
    const bool changed = always || seen_ != shared_->version;
    for (size_t i = 0; i < 2; ++i) {
      DocumentRead& read = out.documents[i];
      read.changed = changed;
      read.missing = !shared_->documents[i];
      if (shared_->documents[i]) read.bytes = *shared_->documents[i];
    }
    seen_ = shared_->version;
    out.version = seen_;
    return out;
  }

  StoreResult<Version> commit(const Changes& changes, Version expected) override {
    std::lock_guard lock(shared_->mu);
    // Compared before anything is written, so a conflict leaves both documents and the version as
    // they were. With the shared version at 3, a commit expecting 2 fails and one expecting 3
    // makes it 4.
    if (expected != shared_->version) {
      return storeFail(StoreErrorKind::kConflict, "changed by another writer");
    }
    // A member that is not set leaves its document alone; that is how settings can be committed
    // without touching the policy.
    if (changes.policy) shared_->documents[slot(DocumentKind::kPolicy)] = *changes.policy;
    if (changes.settings) shared_->documents[slot(DocumentKind::kSettings)] = *changes.settings;
    // seen_ moves along with the shared version, so the next load(false) does not report this
    // instance's own write as a change.
    seen_ = ++shared_->version;
    return seen_;
  }

 private:
  std::shared_ptr<FakeShared> shared_;
  Version seen_ = 0;
};

// A place is what the fixture is built on: it hands out backends over one shared storage, opens
// stores on them, and reads or edits the stored bytes behind the backends' backs.
class FakePlace {
 public:
  static constexpr bool kShared = true;
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  // An empty string means the place can be used; any other text becomes the reason the tests are
  // skipped.
  static std::string missing() { return {}; }

  std::unique_ptr<Backend> backend() { return std::make_unique<FakeBackend>(shared_); }
  Status open(Store& store) { return store.load(); }
  void storeRaw(DocumentKind kind, std::string bytes) {
    std::lock_guard lock(shared_->mu);
    shared_->documents[slot(kind)] = std::move(bytes);
    // Makes the edit look like another writer's: without it a commit over the old version would
    // still pass, and load(false) would see no change.
    ++shared_->version;
  }
  std::string raw(DocumentKind kind) {
    std::lock_guard lock(shared_->mu);
    return shared_->documents[slot(kind)].value_or("");
  }

 private:
  std::shared_ptr<FakeShared> shared_ = std::make_shared<FakeShared>();
};

class FilePlace {
 public:
  // Instances may write at the same moment (files: one writer at a time).
  static constexpr bool kShared = false;
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  static std::string missing() { return {}; }

  FilePlace() {
    std::string pattern = (fs::temp_directory_path() / "quaylock-contract-XXXXXX").string();
    // mkdtemp() writes the name it chose over the X's, so it needs the string's own writable
    // buffer.
    dir_ = ::mkdtemp(pattern.data());
  }
  ~FilePlace() { fs::remove_all(dir_); }

  std::unique_ptr<Backend> backend() {
    // Each call makes new documents over the same two paths, so two backends have nothing in
    // common but the files.
    return std::make_unique<DocumentBackend>(
        std::make_unique<FileDocument>(path(DocumentKind::kPolicy), /*owner_only=*/true),
        std::make_unique<FileDocument>(path(DocumentKind::kSettings)));
  }
  Status open(Store& store) { return store.load(); }
  // A hand edit: a new file put in place.
  void storeRaw(DocumentKind kind, std::string bytes) {
    // The temporary file lies in the same directory, which keeps the rename within one file
    // system, where it replaces the old file in a single step.
    const std::string tmp = path(kind) + ".edit";
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the rename.
    std::ofstream(tmp) << bytes;
    fs::rename(tmp, path(kind));
  }
  std::string raw(DocumentKind kind) {
    // A file that does not exist gives an empty string, as the other places do for a document
    // never stored.
    std::ifstream in(path(kind));
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string path(DocumentKind kind) const {
    return (fs::path(dir_) / (kind == DocumentKind::kPolicy ? kPolicyFileName : kSettingsFileName))
        .string();
  }
  std::string dir_;
};

class EtcdPlace {
 public:
  static constexpr bool kShared = true;
  static void SetUpTestSuite() {
    // cluster_ stays null here, which missing() takes as the sign that etcd was not found.
    if (etcd_test::EtcdCluster::findProgram("etcd").empty()) return;
    // One cluster serves all tests of this place; they are kept apart by the prefix each EtcdPlace
    // takes.
    cluster_ = new etcd_test::EtcdCluster({.members = 3});
    start_error_ = cluster_->start();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static std::string missing() {
    if (cluster_ == nullptr) return "etcd is not installed (Debian package etcd-server)";
    return start_error_;
  }

  // The counter is never reset, so places get "/contract-1/", "/contract-2/" and so on, and keys
  // left by one test stay out of the next one's sight.
  EtcdPlace() : prefix_("/contract-" + std::to_string(++places_) + "/") {}
  ~EtcdPlace() {
    // Watching ends before the connection it runs over is stopped. The callbacks hold references
    // to stores, so this must be done while those stores still exist.
    for (auto& instance : instances_) {
      instance->documents->stopWatching();
      instance->etcd->stop();
    }
  }

  std::unique_ptr<Backend> backend() {
    Instance& instance = add();
    // Neither path exists, so no local file can bring content into the prefix.
    EXPECT_TRUE(instance.documents->open("/nonexistent/p.json", "/nonexistent/s.json"));
    return instance.documents->backend();
  }
  // Loads, and follows the other instances' changes from then on.
  Status open(Store& store) {
    // Takes the instance added last, so open() must follow the backend() call that made this
    // store's backend. A storeRaw() or raw() in between could add another instance and the wrong
    // one would be watched.
    EtcdDocuments& documents = *instances_.back()->documents;
    // After a failed load nothing is watched, so the caller may destroy the store at once.
    if (Status loaded = store.load(); !loaded) return loaded;
    // The callback keeps a reference to the store, which must therefore outlive the watch.
    documents.watch([&store] { store.reload(false); });
    return {};
  }
  // A hand edit: each rule of a policy put in its key; what is not a
  // policy put in the key of the rule "web".
  void storeRaw(DocumentKind kind, std::string bytes) {
    etcd::Connection& raw = rawConnection();
    if (kind == DocumentKind::kSettings) {
      // ASSERT_ macros return from the function they stand in and so need a void one; raw()
      // returns a value and uses EXPECT_ instead.
      ASSERT_TRUE(raw.run(raw.client().put(prefix_ + "settings", std::move(bytes))));
      return;
    }
    Result<RuleMap> rules = decodePolicyFile(bytes);
    if (!rules) {
      ASSERT_TRUE(raw.run(raw.client().put(prefix_ + "rules/web", std::move(bytes))));
      return;
    }
    // Puts keys and deletes none: a rule that `bytes` leaves out keeps its key.
    for (const auto& [name, rule] : *rules) {
      // A null rule is stored as a default rule, since its key needs some value.
      ASSERT_TRUE(raw.run(raw.client().put(prefix_ + "rules/" + escapeRuleName(name),
                                           encodeRuleRecord(rule.value_or(ProxyRule())))));
    }
  }
  // The settings key; the rules' keys as one policy document (or the value
  // of one that is not a rule).
  std::string raw(DocumentKind kind) {
    etcd::Connection& raw = rawConnection();
    if (kind == DocumentKind::kSettings) {
      Result<etcd::RangeResult> read = raw.run(raw.client().range(prefix_ + "settings"));
      EXPECT_TRUE(read.has_value());
      return read && !read->kvs.empty() ? read->kvs.front().value : "";
    }
    Result<etcd::RangeResult> read = raw.run(raw.client().range(prefix_ + "rules/", true));
    EXPECT_TRUE(read.has_value());
    std::string out = R"({"proxies":{)";
    for (const etcd::KeyValue& kv : read ? read->kvs : std::vector<etcd::KeyValue>()) {
      // Returned as it is, so that a test can compare the unusable bytes with what it stored.
      if (!decodeRuleRecord(kv.value)) return kv.value;
      // The 6 is the length of "rules/". With the prefix "/contract-1/", 12 characters long, the
      // key "/contract-1/rules/web" is cut at 18 and leaves "web".
      std::optional<std::string> name = unescapeRuleName(kv.key.substr(prefix_.size() + 6));
      if (out.back() != '{') out += ",";
      json::appendQuoted(&out, name.value_or(""));
      out += ":" + kv.value;
    }
    return out + "}}";
  }

 private:
  // The documents use the connection by reference. Members are destroyed in reverse order, so the
  // documents go first.
  struct Instance {
    std::unique_ptr<etcd::Connection> etcd;
    std::unique_ptr<EtcdDocuments> documents;
  };

  Instance& add() {
    std::string list;
    for (const std::string& u : cluster_->urls()) list += (list.empty() ? "" : ",") + u;
    Result<std::vector<etcd::Endpoint>> endpoints = etcd::parseEndpoints(list);
    EXPECT_TRUE(endpoints.has_value());
    auto made = etcd::Connection::open({.endpoints = *endpoints, .member_timeout = 1s});
    EXPECT_TRUE(made.has_value());
    auto instance = std::make_unique<Instance>();
    instance->etcd = std::move(*made);
    instance->documents = std::make_unique<EtcdDocuments>(*instance->etcd, prefix_);
    // The vector holds pointers, so references to an Instance stay valid when a later add() makes
    // it grow.
    instances_.push_back(std::move(instance));
    return *instances_.back();
  }
  // Another instance's, which has brought the prefix to its layout.
  etcd::Connection& rawConnection() {
    if (raw_ != nullptr) return *raw_;
    Instance& other = add();
    EXPECT_TRUE(other.documents->open("/nonexistent/p.json", "/nonexistent/s.json"));
    // Borrowed: the instance in instances_ owns the connection, and later calls reuse it.
    raw_ = other.etcd.get();
    return *raw_;
  }

  static inline etcd_test::EtcdCluster* cluster_ = nullptr;
  static inline std::string start_error_;
  static inline int places_ = 0;
  const std::string prefix_;
  etcd::Connection* raw_ = nullptr;  // another writer's
  std::vector<std::unique_ptr<Instance>> instances_;
};

// Runs the same tests on each place. A skip in SetUp() keeps the test body from running, but
// TearDown() still runs and finds place_ null.
template <class Place>
class BackendContractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Place::SetUpTestSuite(); }
  static void TearDownTestSuite() { Place::TearDownTestSuite(); }
  void SetUp() override {
    if (std::string missing = Place::missing(); !missing.empty()) GTEST_SKIP() << missing;
    place_ = std::make_unique<Place>();
  }
  // The place first: etcd's watches then call no store any more.
  void TearDown() override {
    place_.reset();
    stores_.clear();
  }

  // Another instance's store over the same place, loaded.
  Store& startStore() {
    // backend() and open() follow each other directly, as the etcd place needs to pair the store
    // with its instance.
    stores_.push_back(std::make_unique<Store>(place_->backend()));
    Store& store = *stores_.back();
    EXPECT_TRUE(place_->open(store));
    return store;
  }

  // Declared before the stores, it would be destroyed after them if left to the destructor;
  // TearDown() therefore resets it by hand.
  std::unique_ptr<Place> place_;
  std::vector<std::unique_ptr<Store>> stores_;
};

using Places = ::testing::Types<FilePlace, EtcdPlace, FakePlace>;
// Inside the tests TypeParam is the place. Members need "this->" because the base class depends on
// that type.
TYPED_TEST_SUITE(BackendContractTest, Places);

ProxyRule allowlistRule(const std::string& ip) {
  ProxyRule rule;
  rule.ip_allowlist = true;
  rule.ips.push_back({ip, Time{}, ""});
  return rule;
}

TYPED_TEST(BackendContractTest, CommitsAreStoredByteForByteAndLoadedBack) {
  std::unique_ptr<Backend> backend = this->place_->backend();
  Backend::Loaded empty = backend->load(true);
  for (const DocumentRead& read : empty.documents) {
    // An empty place shows in two ways: no rules where they are kept apart, a missing document
    // otherwise.
    EXPECT_TRUE(read.per_rule ? read.rules.empty() : read.missing);
    EXPECT_FALSE(read.error);
  }
  // Both documents in one commit; then one alone.
  Changes both = policyChange(*backend, kPolicy);
  both.settings = std::string(kSettings);
  StoreResult<Backend::Version> first = backend->commit(both, empty.version);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_GT(*first, empty.version);
  // Goes over the version the first commit returned, with no load in between.
  StoreResult<Backend::Version> second = backend->commit({.settings = std::string("{}")}, *first);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_GT(*second, *first);
  // What it wrote counts as loaded.
  for (const DocumentRead& read : backend->load(false).documents) EXPECT_FALSE(read.changed);

  // Bytes can be compared only where the policy is kept whole; from etcd raw() builds a new
  // document out of the keys, so there the decoded rules are compared.
  if (!backend->keepsRulesApart()) {
    EXPECT_EQ(this->place_->raw(DocumentKind::kPolicy), kPolicy);
  }
  EXPECT_EQ(rulesOf(this->place_->raw(DocumentKind::kPolicy)), rulesOf(kPolicy));
  EXPECT_EQ(this->place_->raw(DocumentKind::kSettings), "{}");
  // A new backend has to read the place itself and cannot answer from what the first one
  // remembers.
  Backend::Loaded again = this->place_->backend()->load(true);
  EXPECT_EQ(loadedRules(again.documents[slot(DocumentKind::kPolicy)]), rulesOf(kPolicy));
  EXPECT_EQ(again.documents[slot(DocumentKind::kSettings)].bytes, "{}");
}

TYPED_TEST(BackendContractTest, ACommitOverAVersionItHasNotLoadedIsAConflict) {
  std::unique_ptr<Backend> mine = this->place_->backend();
  Backend::Loaded loaded = mine->load(true);
  // Another writer first.
  this->place_->storeRaw(DocumentKind::kPolicy, std::string(kPolicy));
  // Says "no rules" in either form: as an empty document, or as the removal of "web".
  const Changes none = policyChange(*mine, R"({"proxies":{}})", {"web"});
  StoreResult<Backend::Version> lost = mine->commit(none, loaded.version);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, StoreErrorKind::kConflict) << lost.error().message;
  // The lost commit must have left nothing behind: "web" is still there.
  EXPECT_EQ(rulesOf(this->place_->raw(DocumentKind::kPolicy)), rulesOf(kPolicy));
  // Once loaded, the winner's version is what a commit goes over.
  Backend::Loaded winner;
  // Polled, since news of the other write may take a moment to arrive. `winner` keeps the load
  // that saw the change, whose version the next commit needs.
  ASSERT_TRUE(eventually([&] {
    winner = mine->load(false);
    return winner.documents[slot(DocumentKind::kPolicy)].changed;
  }));
  EXPECT_EQ(loadedRules(winner.documents[slot(DocumentKind::kPolicy)]), rulesOf(kPolicy));
  StoreResult<Backend::Version> won = mine->commit(none, winner.version);
  ASSERT_TRUE(won) << won.error().message;
  EXPECT_EQ(rulesOf(this->place_->raw(DocumentKind::kPolicy)), RuleMap());
}

TYPED_TEST(BackendContractTest, TwoInstancesChangingTogetherBothKeepTheirChanges) {
  Store& a = this->startStore();
  Store& b = this->startStore();
  // The two names differ in each round, so both changes can stand, and both updates must report
  // success. The one whose commit loses has to be applied again over the winner's version.
  for (int round = 0; round < 4; ++round) {
    const std::string name_a = "a" + std::to_string(round), name_b = "b" + std::to_string(round);
    StoreStatus done_a, done_b;
    auto change_a = [&] {
      done_a = a.update([&](Draft& d) { d.put(name_a, allowlistRule("203.0.113.1")); });
    };
    auto change_b = [&] {
      done_b = b.update([&](Draft& d) { d.put(name_b, allowlistRule("203.0.113.2")); });
    };
    // Each thread writes its own status, and both are joined before either status is read.
    if (TypeParam::kShared) {
      std::thread ta(change_a), tb(change_b);
      ta.join();
      tb.join();
    } else {
      // Even one after the other this tests something: b's store has not been reloaded since a's
      // write.
      change_a();
      change_b();
    }
    ASSERT_TRUE(done_a) << done_a.error().message;
    ASSERT_TRUE(done_b) << done_b.error().message;
  }
  // Reads the place anew; four rounds with two names each must give eight rules, none lost to an
  // overwrite.
  Store& fresh = this->startStore();
  std::vector<std::string> names;
  for (const auto& [name, rule] : fresh.snapshot()->rules()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"}));
  // Each instance comes to hold the other's changes too.
  EXPECT_TRUE(eventually([&] {
    a.reload(false);
    return a.snapshot()->rules().size() == names.size();
  }));
}

TYPED_TEST(BackendContractTest, StoredContentThatCannotBeUsedIsNeverWrittenOver) {
  this->place_->storeRaw(DocumentKind::kPolicy, "{not json");
  // At start: the store does not load.
  {
    // Lives in its own block, so the store that failed to load is gone before the place is edited
    // again.
    Store store(this->place_->backend());
    Status loaded = this->place_->open(store);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message.starts_with("parse ")) << loaded.error().message;
  }
  // At run time: what was in force stays, and a change to it is refused.
  this->place_->storeRaw(DocumentKind::kPolicy, std::string(kPolicy));
  Store& store = this->startStore();
  ASSERT_NE(store.snapshot()->find("web"), nullptr);
  this->place_->storeRaw(DocumentKind::kPolicy, "{not json");
  // Waits until the store has noticed the bad content; before that the refusal below might be a
  // different error.
  ASSERT_TRUE(eventually([&] {
    store.reload(false);
    return !store.unusable().empty();
  }));
  // The change itself is fine for the rules in force. It is refused because writing it would
  // replace content that nobody could read.
  StoreStatus refused = store.update([](Draft& d) { d.erase("web"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::kUnusable) << refused.error().message;
  // The bytes are checked as well as the error, since a refusal that had already written would
  // lose the hand edit.
  EXPECT_EQ(this->place_->raw(DocumentKind::kPolicy), "{not json");
  EXPECT_NE(store.snapshot()->find("web"), nullptr);
  // The settings are another document: they still change.
  StoreStatus settings = store.update([](Draft& d) { d.editSettings().strict_unlisted = true; });
  ASSERT_TRUE(settings) << settings.error().message;
}

}  // namespace
}  // namespace quaylock::store
