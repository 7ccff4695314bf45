/*
 * Checks the file-backed store from the outside, through real files in a temporary directory. A
 * test typically puts bytes into the policy or settings file, builds a store over the two paths,
 * loads it, and then changes it with update() or edits the files behind its back and calls
 * reload(). Results are read in three places: the snapshot in force, the bytes and names on disk,
 * and the captured log. A store must be loaded before it is changed or reloaded here, and building
 * one reads nothing into the snapshot by itself. The last tests cover preparing the data directory
 * and choosing the paths.
 */
#include "store/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "store/codec.h"
#include "store/store.h"

namespace quaylock::store {
namespace {

namespace fs = std::filesystem;

// Found from the path the compiler was given for this source, so the test does not depend on being
// started in a certain directory, but the source tree must still be there when it runs.
const fs::path kTestData = fs::path(__FILE__).parent_path() / "testdata";

// The store's rules in the form the file holds them.
RuleMap rulesOf(const Store& store) {
  // Built as a separate copy, so a caller may keep references into it, or erase from it, while the
  // store moves on to other snapshots.
  RuleMap out;
  for (const auto& [name, compiled] : store.snapshot()->rules()) {
    // A name whose rule is null has no compiled form. It is kept with an empty optional instead of
    // being dropped, so that size and equality checks still see the name.
    out.emplace(name, compiled ? std::optional<ProxyRule>(compiled->rule()) : std::nullopt);
  }
  return out;
}

Settings settingsOf(const Store& store) { return store.snapshot()->settings().settings(); }

std::string readFile(const fs::path& p) {
  // Binary mode and a raw buffer copy keep the bytes as they are, which the byte-exact comparisons
  // need. A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) {
  // Truncates and rewrites the file in place, as an editor might, and follows a symbolic link. The
  // stream closes at the end of the function, so the bytes are there before the caller goes on to
  // reload.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fresh data directory for one test, removed afterwards.
class DataDir {
 public:
  DataDir() {
    // mkdtemp() writes the chosen name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/quaylock-store-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~DataDir() {
    // The overload taking an error code reports failure without throwing, which a destructor must
    // not do. A directory that is already gone is no error either.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path policy() const { return path_ / "proxy_ip_whitelist.json"; }
  fs::path settings() const { return path_ / "ip_whitelist_settings.json"; }
  const fs::path& path() const { return path_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // A store kept in this directory's files, not loaded yet.
  std::unique_ptr<Store> store() const {
    // The policy document goes first and the settings document second. Both have the same type, so
    // swapping them would compile and make the store read each file as the other kind.
    return std::make_unique<Store>(std::make_unique<FileDocument>(policy().string()),
                                   std::make_unique<FileDocument>(settings().string()));
  }

 private:
  fs::path path_;
};

// Returns what the work wrote to standard error. GoogleTest allows one such capture at a time, so
// calls must not be nested. The callers pass lambdas that capture by reference to bring results
// out.
template <class F>
std::string capturingLog(F work) {
  testing::internal::CaptureStderr();
  work();
  return testing::internal::GetCapturedStderr();
}

// Builds a rule with the allowlist switched on, where the addresses have a default time and an
// empty last field. An empty list is allowed: the result still differs from ProxyRule{}, which is
// stored as open access.
ProxyRule allowlistRule(std::vector<std::string> ips) {
  ProxyRule rule;
  rule.ip_allowlist = true;
  for (auto& ip : ips) rule.ips.push_back({std::move(ip), Time{}, ""});
  return rule;
}

// A change that stores both files without changing what they hold.
StoreStatus rewriteBoth(Store& store) {
  // Asking for the editable settings is enough to have them written. For the policy, a rule is put
  // and taken out again, which touches the rules but leaves the same set. No test may have a rule
  // of its own named "~", since it would be lost here.
  return store.update([](Draft& draft) {
    draft.editSettings();
    draft.put("~", ProxyRule{});
    draft.erase("~");
  });
}

TEST(FilesTest, LoadFormsAndFailures) {
  struct Case {
    const char* name;
    const char* policy;  // nullptr: no file
    size_t rules;        // when it loads
    const char* error;   // "" when it loads
  };
  // Each row with an error text must load nothing at all. In "mixed list" the rule "ok" is valid,
  // yet 0 rules are expected, since one bad rule rejects the whole file. "null rule" counts 2,
  // because a null entry is still a name in the map. "trailing data" counts 1: reading ends after
  // the first JSON value, so the second object, whose proxies would be of the wrong type, does no
  // harm.
  const Case cases[] = {
      {"missing", nullptr, 0, ""},
      {"empty object", "{}", 0, ""},
      {"null proxies", R"({"proxies":null})", 0, ""},
      {"null rule", R"({"proxies":{"a":null,"b":{}}})", 2, ""},
      {"trailing data", R"({"proxies":{"a":{}}}{"proxies":5})", 1, ""},
      {"empty file", "", 0, "parse {path}: unexpected end of JSON input"},
      {"mixed list",
       R"({"proxies":{"ok":{"ips":["1.1.1.1"]},"bad":{"ips":["1.1.1.1",{"ip":"2.2.2.2"}]}}})", 0,
       "parse {path}: json: cannot unmarshal object into value of type string"},
      {"bad time", R"({"proxies":{"a":{"ips":[{"ip":"1.1.1.1","addedAt":"yesterday"}]}}})", 0,
       R"(parse {path}: addedAt: parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"wrong type", R"({"proxies":{"a":{"token":5}}})", 0,
       "parse {path}: json: cannot unmarshal number into field proxies.a.token of type string"},
      {"not an object", "[1]", 0,
       "parse {path}: json: cannot unmarshal array into value of type policy file"},
  };
  for (const Case& c : cases) {
    DataDir dir;
    std::string path = dir.policy().string();
    if (c.policy != nullptr) writeFile(dir.policy(), c.policy);
    auto store = dir.store();
    std::string want = c.error;
    // The path is known only once the directory exists, so the table holds a placeholder. 6 is the
    // length of "{path}".
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    Status loaded;
    std::string log = capturingLog([&] { loaded = store->load(); });
    // Loading stays silent even when it fails: the reason is handed back in the status, and
    // reporting it is left to the caller.
    EXPECT_EQ(log, "") << c.name;
    if (want.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(store->snapshot()->rules().size(), c.rules) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().message, want) << c.name;
      // Nothing is loaded, moved, copied or rewritten.
      EXPECT_TRUE(store->snapshot()->rules().empty()) << c.name;
      // The single name also shows that a failed load creates no settings file.
      EXPECT_EQ(dir.names(), std::vector<std::string>{"proxy_ip_whitelist.json"}) << c.name;
      EXPECT_EQ(readFile(dir.policy()), c.policy) << c.name;
    }
  }
}

TEST(FilesTest, SettingsLoad) {
  struct Case {
    const char* name;
    const char* settings;
    bool strict;
    size_t admins;
    const char* error;
  };
  // In "malformed" the flag before the bad list is valid, but the load must fail as a whole and
  // not take over half of the settings. The "bad time" text ends after the field name because the
  // rows here are compared by their beginning only.
  const Case cases[] = {
      {"missing", nullptr, false, 0, ""},
      {"good", R"({"strictUnlisted":true,"adminIPs":["10.0.0.1",  "10.0.0.2"]})", true, 2, ""},
      {"malformed", R"({"strictUnlisted":true,"adminIPs":5})", false, 0,
       "parse {path}: json: cannot unmarshal number into value of type address list"},
      {"bad time", R"({"trustedProxies":[{"addedAt":"x"}]})", false, 0, "parse {path}: addedAt: "},
  };
  for (const Case& c : cases) {
    DataDir dir;
    if (c.settings != nullptr) writeFile(dir.settings(), c.settings);
    // A good policy file is not loaded when the settings fail.
    writeFile(dir.policy(), R"({"proxies":{"a":{}}})");
    auto store = dir.store();
    Status loaded = store->load();
    if (*c.error == '\0') {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      // For the missing file these are the defaults: not strict and no administrators. The policy
      // is loaded all the same, hence the one rule checked below.
      EXPECT_EQ(settingsOf(*store).strict_unlisted, c.strict) << c.name;
      EXPECT_EQ(settingsOf(*store).admin_ips.size(), c.admins) << c.name;
      EXPECT_EQ(store->snapshot()->rules().size(), 1u);
    } else {
      ASSERT_FALSE(loaded) << c.name;
      std::string want = c.error;
      want.replace(want.find("{path}"), 6, dir.settings().string());
      EXPECT_TRUE(loaded.error().message.starts_with(want)) << loaded.error().message;
      EXPECT_TRUE(store->snapshot()->rules().empty());
      EXPECT_EQ(readFile(dir.settings()), c.settings);
    }
  }
}

TEST(FilesTest, OnlyRegularFilesAreRead) {
  DataDir dir;
  fs::create_directory(dir.policy());
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. A store that simply opened the path would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.settings().c_str(), 0600), 0);
  auto store = dir.store();
  Status loaded = store->load();
  ASSERT_FALSE(loaded);
  // The settings come first; a pipe must not hang the start.
  EXPECT_EQ(loaded.error().message, "read " + dir.settings().string() + ": not a regular file");
  // With the pipe gone the settings merely count as missing, which is no error, so the second load
  // gets as far as the directory in the policy's place.
  fs::remove(dir.settings());
  loaded = store->load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "read " + dir.policy().string() + ": not a regular file");
  EXPECT_TRUE(fs::is_directory(dir.policy()));
}

TEST(FilesTest, LoadMigratesEveryRule) {
  DataDir dir;
  writeFile(
      dir.policy(),
      R"({"proxies":{"old":{"allowedCountries":["de"],"caddyAuth":true},"open":{"openAccess":true},"n":null}})");
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  const RuleMap rules = rulesOf(*store);
  ASSERT_EQ(rules.size(), 3u);
  // The rule "old" names neither open access nor an allowlist. Loading has to switch the allowlist
  // on, and the country restriction too because a country is listed. "open" says what it wants and
  // must gain no restriction, and the null entry stays without a rule.
  const ProxyRule& old = *rules.at("old");
  EXPECT_TRUE(old.ip_allowlist && old.geo_restrict && old.caddy_auth && !old.openAccess());
  EXPECT_EQ(old.allowed_countries, std::vector<std::string>{"de"});
  const ProxyRule& open = *rules.at("open");
  EXPECT_TRUE(open.openAccess() && !open.ip_allowlist && !open.geo_restrict);
  EXPECT_FALSE(rules.at("n").has_value());
}

TEST(FilesTest, SavesAreByteExact) {
  DataDir dir;
  fs::copy_file(kTestData / "input_policy.json", dir.policy());
  fs::copy_file(kTestData / "input_settings.json", dir.settings());
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  // Nothing is changed in content, so any difference from the input files comes from migration and
  // from the way the encoder lays out its output.
  ASSERT_TRUE(rewriteBoth(*store));
  EXPECT_EQ(readFile(dir.policy()), readFile(kTestData / "expected_policy.json"));
  EXPECT_EQ(readFile(dir.settings()), readFile(kTestData / "expected_settings.json"));

  // What was written loads back to the same policy.
  auto again = dir.store();
  ASSERT_TRUE(again->load());
  RuleMap saved_rules = rulesOf(*store);
  // The reloaded store must equal the first one without the entry "gone", so this name must not
  // come back from the saved file.
  saved_rules.erase("gone");
  EXPECT_EQ(rulesOf(*again), saved_rules);
  EXPECT_EQ(settingsOf(*again), settingsOf(*store));
}

TEST(FilesTest, EmptyStoreFilesAndTheOpenMarker) {
  DataDir dir;
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  ASSERT_TRUE(rewriteBoth(*store));
  // Neither file existed before, so the rewrite also shows that a save creates them. The text ends
  // at the closing brace, without a newline.
  EXPECT_EQ(readFile(dir.policy()), "{\n  \"proxies\": {}\n}");
  EXPECT_EQ(readFile(dir.settings()), "{\n  \"strictUnlisted\": false\n}");

  ASSERT_TRUE(store->update([](Draft& draft) {
    ProxyRule allowlisted;
    allowlisted.ip_allowlist = true;
    draft.put("a", allowlisted);
    // A rule that restricts nothing is written with an explicit openAccess, so the next load does
    // not take it for an old rule and switch its allowlist on. An empty address list is written as
    // [] and not left out.
    draft.put("b", ProxyRule{});
  }));
  EXPECT_EQ(
      readFile(dir.policy()),
      "{\n  \"proxies\": {\n    \"a\": {\n      \"ips\": [],\n      \"ipWhitelist\": true\n    },\n"
      "    \"b\": {\n      \"ips\": [],\n      \"openAccess\": true\n    }\n  }\n}");
}

// A change is in force only once it is stored: a failed write leaves the
// policy as it was, and says why.
TEST(FilesTest, AFailedWriteChangesNothing) {
  DataDir dir;
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  ASSERT_TRUE(store->update([](Draft& draft) { draft.put("web", allowlistRule({"10.0.0.1"})); }));
  const Snapshot before = store->snapshot();
  // The directory goes; a file takes its place.
  const fs::path moved = dir.path().string() + ".moved";
  // With a plain file where the directory was, opening a path below it fails with "not a
  // directory". Unlike removed write permission, this also stops a test run as root.
  fs::rename(dir.path(), moved);
  writeFile(dir.path(), "");

  // To a reload the files look missing, not broken, so it says so and keeps the policy. The
  // updates that follow are where the failure has to show.
  std::string log = capturingLog([&] { store->reload(false); });
  EXPECT_NE(log.find(" is missing"), std::string::npos) << log;
  // The edit is made on the draft. The snapshot comparison further down proves that clearing the
  // addresses there did not reach the policy in force.
  StoreStatus rules = store->update([](Draft& draft) { draft.edit("web")->ips.clear(); });
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message, "open " + dir.policy().string() + ": not a directory");
  StoreStatus settings =
      store->update([](Draft& draft) { draft.editSettings().strict_unlisted = true; });
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message, "open " + dir.settings().string() + ": not a directory");
  EXPECT_EQ(store->snapshot(), before);

  // A draft that changed nothing writes nothing, so it cannot fail.
  StoreResult<bool> looked =
      store->update([](Draft& draft) { return draft.edit("none") != nullptr; });
  ASSERT_TRUE(looked);
  EXPECT_FALSE(*looked);

  // The directory goes back to its own name so that DataDir removes it with its files. Otherwise
  // the copy under ".moved" would stay behind.
  fs::remove(dir.path());
  fs::rename(moved, dir.path());
}

TEST(FilesTest, FileModesAndNoTemporaryLeft) {
  DataDir dir;
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  ASSERT_TRUE(rewriteBoth(*store));
  struct stat st {};
  ASSERT_EQ(::stat(dir.policy().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky. A file the store creates is open to its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Two modes that differ from the default and from each other: a save must carry over the mode of
  // the very file it replaces, not a fixed one or that of the other file.
  ASSERT_EQ(::chmod(dir.policy().c_str(), 0640), 0);
  ASSERT_EQ(::chmod(dir.settings().c_str(), 0604), 0);
  ASSERT_TRUE(rewriteBoth(*store));
  ASSERT_EQ(::stat(dir.policy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(dir.settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"ip_whitelist_settings.json", "proxy_ip_whitelist.json"}));
}

TEST(FilesTest, SymbolicLinkTargetIsReplaced) {
  DataDir dir;
  fs::create_directory(dir.path() / "real");
  writeFile(dir.path() / "real" / "policy.json", "{}");
  // A relative target is resolved from the directory of the link, not from the working directory,
  // so it leads into "real" wherever the test is started.
  fs::create_symlink("real/policy.json", dir.policy());
  // A link to a file that does not exist yet is followed too.
  fs::create_symlink("real/settings.json", dir.settings());
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  ASSERT_TRUE(store->update([](Draft& draft) {
    draft.put("a", allowlistRule({}));
    draft.editSettings().strict_unlisted = true;
  }));
  // Renaming a new file over the link itself would leave a plain file here and the old bytes in
  // "real". Both ends are therefore checked: the link is still a link, and the target has the new
  // content.
  EXPECT_TRUE(fs::is_symlink(dir.policy()));
  EXPECT_TRUE(fs::is_symlink(dir.settings()));
  EXPECT_EQ(readFile(dir.path() / "real" / "policy.json"), encodePolicyFile(rulesOf(*store)));
  EXPECT_EQ(readFile(dir.path() / "real" / "settings.json"),
            encodeSettingsFile(settingsOf(*store)));
  // A hand edit through the link is noticed like any other.
  writeFile(dir.path() / "real" / "policy.json", "{}");
  store->reload(false);
  EXPECT_TRUE(store->snapshot()->rules().empty());
}

TEST(FilesTest, ConcurrentChangesAreAllStored) {
  DataDir dir;
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so no lock is needed. The slots are read
  // only after the joins.
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        StoreStatus a = store->update([&](Draft& draft) {
          ProxyRule* r = draft.edit("p" + std::to_string(t));
          // The rule is absent in the first round only. Each thread has a rule of its own, so the
          // threads contend for the policy file as a whole, not for one rule.
          if (r == nullptr) {
            draft.put("p" + std::to_string(t), allowlistRule({}));
            r = draft.edit("p" + std::to_string(t));
          }
          r->ips.push_back({"10.0." + std::to_string(t) + "." + std::to_string(i), Time{}, ""});
        });
        StoreStatus b = store->update([&](Draft& draft) {
          // All threads append to the same list, so a change based on an outdated copy would drop
          // someone's entry. With 4 threads and 25 rounds the list must end up with 100.
          draft.editSettings().admin_ips.push_back({std::to_string(t), Time{}, ""});
        });
        // Failures are noted for the main thread to check. If both updates fail, the first one is
        // kept, and a later round overwrites an earlier message.
        if (!a || !b) errors[t] = (!a ? a : b).error().message;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Nothing lost: every change is in force, and the files hold exactly that.
  for (int t = 0; t < kThreads; ++t) {
    // Appended, not "p" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) there.
    const std::string name = std::string("p").append(std::to_string(t));
    EXPECT_EQ(store->snapshot()->find(name)->rule().ips.size(), size_t{kRounds});
  }
  EXPECT_EQ(settingsOf(*store).admin_ips.size(), size_t{kThreads * kRounds});
  EXPECT_EQ(readFile(dir.policy()), encodePolicyFile(*store->snapshot()));
  EXPECT_EQ(readFile(dir.settings()), encodeSettingsFile(settingsOf(*store)));
}

TEST(FilesTest, HandEditsAreReloaded) {
  DataDir dir;
  writeFile(dir.policy(), R"({"proxies":{"web":{"ips":["10.0.0.1"],"ipWhitelist":true}}})");
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  const Snapshot loaded = store->snapshot();

  // Unchanged files: nothing read, nothing logged, the same snapshot.
  EXPECT_EQ(capturingLog([&] { store->reload(false); }), "");
  EXPECT_EQ(store->snapshot(), loaded);

  // A good edit in place is reloaded and migrated.
  writeFile(dir.policy(), R"({"proxies":{"web":{"ips":["10.0.0.2"]},"new":{"openAccess":true}}})");
  std::string log = capturingLog([&] { store->reload(false); });
  EXPECT_NE(log.find(" reloaded " + dir.policy().string() + "\n"), std::string::npos) << log;
  EXPECT_EQ(store->snapshot()->find("web")->rule().ips[0].ip, "10.0.0.2");
  EXPECT_TRUE(store->snapshot()->find("web")->rule().ip_allowlist);
  EXPECT_NE(store->snapshot()->find("new"), nullptr);

  // A bad edit keeps the last good policy, is logged once, and refuses the
  // changes that would overwrite it, leaving it untouched.
  writeFile(dir.policy(), R"({"proxies":{"web":)");
  const Snapshot good = store->snapshot();
  // The second reload finds the same bad file and must stay quiet, or a store that reloads at
  // intervals would fill the log.
  log = capturingLog([&] {
    store->reload(false);
    store->reload(false);
  });
  const std::string reason = "parse " + dir.policy().string() + ": unexpected end of JSON input";
  EXPECT_NE(log.find(" not reloaded, the last good policy stays in force: " + reason + "\n"),
            std::string::npos)
      << log;
  // Searches on from one character after the first hit, so finding nothing means the message
  // appears once.
  EXPECT_EQ(log.find("not reloaded", log.find("not reloaded") + 1), std::string::npos) << log;
  EXPECT_EQ(store->snapshot(), good);
  // Saving here would replace the half-finished hand edit with the old policy. The refusal carries
  // the parse error, so whoever asked for the change learns what to mend.
  StoreStatus refused = store->update([](Draft& draft) { draft.erase("web"); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(reason), std::string::npos) << refused.error().message;
  EXPECT_EQ(readFile(dir.policy()), R"({"proxies":{"web":)");
  // The settings live in another file: they may still change.
  EXPECT_TRUE(store->update([](Draft& draft) { draft.editSettings().strict_unlisted = true; }));
  // A change to the settings alone carries the very same rules object into the new snapshot
  // instead of building it again.
  EXPECT_EQ(store->snapshot()->rulesPtr(), good->rulesPtr());

  // Mended by hand, then changed at once: the change applies to the mended
  // file, and both are kept.
  writeFile(dir.policy(), R"({"proxies":{"web":{"ips":["10.0.0.3"],"ipWhitelist":true}}})");
  // There is no reload between the edit and this change, so update() has to notice the mended file
  // itself. Working from the policy in memory would bring back 10.0.0.2.
  ASSERT_TRUE(store->update([](Draft& draft) { draft.put("added", allowlistRule({})); }));
  auto stored = decodePolicyFile(readFile(dir.policy()));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["web"]->ips[0].ip, "10.0.0.3");
  EXPECT_TRUE(stored->contains("added"));
}

TEST(FilesTest, AFileRemovedByHandKeepsThePolicyUntilTheNextChange) {
  DataDir dir;
  writeFile(dir.policy(), R"({"proxies":{"web":{"ips":["10.0.0.1"],"ipWhitelist":true}}})");
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  // The settings file never existed: nothing to say about it.
  std::string log = capturingLog([&] { store->reload(true); });
  EXPECT_EQ(log.find(" is missing"), std::string::npos) << log;
  fs::remove(dir.policy());
  log = capturingLog([&] { store->reload(false); });
  EXPECT_NE(log.find(dir.policy().string() + " is missing"), std::string::npos) << log;
  // One file disappeared, so one message is expected. The settings file is absent as well but was
  // never there.
  EXPECT_EQ(log.find(" is missing", log.find(" is missing") + 1), std::string::npos) << log;
  EXPECT_NE(store->snapshot()->find("web"), nullptr);
  // A missing file does not block changes as an unreadable one does. The whole policy in memory is
  // written out again, so the file holds "web" as well as "b".
  ASSERT_TRUE(store->update([](Draft& draft) { draft.put("b", ProxyRule{}); }));
  auto stored = decodePolicyFile(readFile(dir.policy()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
}

// Puts the unusable documents into one string, a line each in the order given, such as "policy
// <path>: <reason>". No unusable document gives an empty string. The kind serves as the index into
// kDocumentNames, so the two must keep the same order.
std::string said(const std::vector<Store::Unusable>& unusable) {
  std::string out;
  for (const Store::Unusable& u : unusable) {
    out += std::string(kDocumentNames[static_cast<size_t>(u.kind)]) + " " + u.name + ": " +
           u.reason + "\n";
  }
  return out;
}

TEST(FilesTest, UnusableDocumentsAreToldWithoutTheirContent) {
  DataDir dir;
  const std::string token = "abcdef0123456789abcdef0123456789abcdef0123456789";
  writeFile(dir.policy(), R"({"proxies":{"web":{"token":")" + token + R"(","ipWhitelist":true}}})");
  auto store = dir.store();
  ASSERT_TRUE(store->load());
  EXPECT_EQ(said(store->unusable()), "");

  // A token left unquoted by a hand edit: the reason names where, not what.
  writeFile(dir.policy(), R"({"proxies":{"web":{"token":)" + token + "}}}");
  capturingLog([&] { store->reload(false); });
  const std::string policy_line =
      "policy " + dir.policy().string() + ": invalid character at offset 27 (syntax error)\n";
  EXPECT_EQ(said(store->unusable()), policy_line);

  // Both at once, the policy first; a settings file that is no file at all.
  fs::create_directory(dir.settings());
  capturingLog([&] { store->reload(false); });
  EXPECT_EQ(said(store->unusable()),
            policy_line + "settings " + dir.settings().string() + ": not a regular file\n");

  // Told while a writer holds the writer mutex (as a save does, waiting on
  // the disk).
  std::latch told(1), writer_inside(1);
  std::thread writer([&] {
    (void)store->update([&](Draft&) {
      writer_inside.count_down();
      told.wait();
    });
  });
  writer_inside.wait();
  // Asked from another thread with a time limit, so a call that blocks on the writer shows up as a
  // failed check and not as a hanging test.
  auto during = std::async(std::launch::async, [&] { return store->unusable().size(); });
  const bool answered = during.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The writer is released and joined before the assertion. Leaving the test with a joinable
  // thread would end the process, and the future's destructor would wait for a call that could not
  // finish.
  told.count_down();
  writer.join();
  ASSERT_TRUE(answered) << "unusable() waited for the writer";
  EXPECT_EQ(during.get(), 2u);

  // Mended, and gone: nothing to tell.
  writeFile(dir.policy(), R"({"proxies":{}})");
  // The settings path is an empty directory at this point, which remove() deletes just like a
  // file.
  fs::remove(dir.settings());
  capturingLog([&] { store->reload(false); });
  EXPECT_EQ(said(store->unusable()), "");
}

TEST(FilesTest, PrepareDataDir) {
  DataDir dir;
  // Created, with its parents, for the service alone.
  const fs::path fresh = dir.path() / "a" / "b";
  // The function is given the two file paths and prepares the directory that holds them. Neither
  // file has to exist.
  ASSERT_TRUE(prepareDataDir((fresh / "p.json").string(), (fresh / "s.json").string()));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The temporaries of a save cut short go; other files stay.
  writeFile(fresh / "p.json.tmp", "{half");
  writeFile(fresh / "s.json.tmp", "");
  writeFile(fresh / "p.json", "{}");
  ASSERT_TRUE(prepareDataDir((fresh / "p.json").string(), (fresh / "s.json").string()));
  EXPECT_FALSE(fs::exists(fresh / "p.json.tmp"));
  EXPECT_FALSE(fs::exists(fresh / "s.json.tmp"));
  EXPECT_TRUE(fs::exists(fresh / "p.json"));

  // A file where the directory should be.
  writeFile(dir.path() / "file", "");
  Status refused = prepareDataDir((dir.path() / "file" / "p.json").string(),
                                  (dir.path() / "file" / "s.json").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "data directory " + (dir.path() / "file").string() + ": not a directory");
  // One level deeper the directory cannot be created because its parent is a file. Only the
  // beginning of the message is compared, which leaves the wording of the reason open.
  refused = prepareDataDir((dir.path() / "file" / "x" / "p.json").string(),
                           (dir.path() / "file" / "x" / "s.json").string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("data directory " +
                                                  (dir.path() / "file" / "x").string() + ": "))
      << refused.error().message;
}

TEST(FilesTest, PathRules) {
  struct Case {
    const char* data_dir;
    const char* policy;
    const char* settings;
  };
  // The paths come out normalised: a trailing or doubled slash, a leading "./" and a "x/.." pair
  // disappear, while a relative directory stays relative.
  const Case cases[] = {
      {"/srv/data", "/srv/data/proxy_ip_whitelist.json", "/srv/data/ip_whitelist_settings.json"},
      {"/srv/data/", "/srv/data/proxy_ip_whitelist.json", "/srv/data/ip_whitelist_settings.json"},
      {"./data", "data/proxy_ip_whitelist.json", "data/ip_whitelist_settings.json"},
      {"/srv//x/../data", "/srv/data/proxy_ip_whitelist.json",
       "/srv/data/ip_whitelist_settings.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dataPath(c.data_dir), c.policy);
    EXPECT_EQ(settingsPath(c.data_dir), c.settings);
  }

  // Without DATA_DIR: the working directory when the file is there, beside
  // the executable otherwise.
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  // A policy file beside the test binary would blur the difference between the two places, so the
  // test stops before it changes the working directory.
  ASSERT_FALSE(fs::exists(exe_dir / "proxy_ip_whitelist.json")) << "test needs a clean build dir";
  DataDir cwd;
  fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  EXPECT_EQ(dataPath(""), (exe_dir / "proxy_ip_whitelist.json").string());
  EXPECT_EQ(settingsPath(""), (exe_dir / "ip_whitelist_settings.json").string());
  // Only the policy file is created, yet the settings path moves along with it. The policy file
  // decides for both, so the two are not split between directories.
  writeFile(cwd.policy(), "{}");
  EXPECT_EQ(dataPath(""), cwd.policy().string());
  EXPECT_EQ(settingsPath(""), cwd.settings().string());
  // The working directory belongs to the whole process. It is put back before DataDir deletes the
  // temporary one, or later tests would run in a directory that no longer exists.
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace quaylock::store
