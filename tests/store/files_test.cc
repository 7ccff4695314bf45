#include "store/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "store/codec.h"

namespace quaylock::store {
namespace {

namespace fs = std::filesystem;

const fs::path kTestData = fs::path(__FILE__).parent_path() / "testdata";

// The store's rules in the form the file holds them.
RuleMap rulesOf(const Store& store) {
  RuleMap out;
  for (const auto& [name, compiled] : store.snapshot()->rules()) {
    out.emplace(name, compiled ? std::optional<ProxyRule>(compiled->rule()) : std::nullopt);
  }
  return out;
}

Settings settingsOf(const Store& store) { return store.snapshot()->settings().settings(); }

void putRule(Store& store, std::string name, std::optional<ProxyRule> rule) {
  RuleMap rules = rulesOf(store);
  rules.insert_or_assign(std::move(name), std::move(rule));
  store.replaceRules(std::move(rules));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fresh DATA_DIR for one test, removed afterwards.
class DataDir {
 public:
  DataDir() {
    char tmpl[] = "/tmp/quaylock-store-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::setenv("DATA_DIR", path_.c_str(), 1);
  }
  ~DataDir() {
    ::unsetenv("DATA_DIR");
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path policy() const { return path_ / "proxy_ip_whitelist.json"; }
  fs::path settings() const { return path_ / "ip_whitelist_settings.json"; }
  const fs::path& path() const { return path_; }

  std::vector<fs::path> setAside(std::string_view name) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path_)) {
      if (e.path().filename().string().starts_with(std::string(name) + ".bad-"))
        out.push_back(e.path());
    }
    return out;
  }

 private:
  fs::path path_;
};

std::string loadCapturingLog(Store& store) {
  testing::internal::CaptureStderr();
  loadAll(store);
  return testing::internal::GetCapturedStderr();
}

TEST(FilesTest, LoadFormsAndFailures) {
  struct Case {
    const char* name;
    const char* policy;  // nullptr: no file
    size_t rules;
    const char* log;  // "" when nothing is logged
  };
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
    Store store;
    putRule(store, "stale", ProxyRule{});
    std::string log = loadCapturingLog(store);
    EXPECT_EQ(store.snapshot()->rules().size(), c.rules) << c.name;
    std::string want = c.log;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    if (want.empty()) {
      EXPECT_EQ(log, "") << c.name;
      EXPECT_TRUE(dir.setAside("proxy_ip_whitelist.json").empty()) << c.name;
    } else {
      // The logger puts the date and time in front.
      EXPECT_NE(log.find(" " + want + "\n"), std::string::npos) << c.name << ": " << log;
      auto copies = dir.setAside("proxy_ip_whitelist.json");
      ASSERT_EQ(copies.size(), 1u) << c.name;
      EXPECT_EQ(readFile(copies[0]), c.policy) << c.name;
      EXPECT_NE(log.find(" copied unreadable policy file to " + copies[0].string() + "\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST(FilesTest, LoadMigratesEveryRule) {
  DataDir dir;
  writeFile(
      dir.policy(),
      R"({"proxies":{"old":{"allowedCountries":["de"],"caddyAuth":true},"open":{"openAccess":true},"n":null}})");
  Store store;
  loadAll(store);
  const RuleMap rules = rulesOf(store);
  ASSERT_EQ(rules.size(), 3u);
  const ProxyRule& old = *rules.at("old");
  EXPECT_TRUE(old.ip_whitelist && old.geo_restrict && old.caddy_auth && !old.open_access);
  EXPECT_EQ(old.allowed_countries, std::vector<std::string>{"de"});
  const ProxyRule& open = *rules.at("open");
  EXPECT_TRUE(open.open_access && !open.ip_whitelist && !open.geo_restrict);
  EXPECT_FALSE(rules.at("n").has_value());
}

TEST(FilesTest, ABadFileIsSetAsideOnlyOnce) {
  DataDir dir;
  writeFile(dir.policy(), "{oops");
  Store store;
  std::string first = loadCapturingLog(store);
  std::string second = loadCapturingLog(store);
  auto copies = dir.setAside("proxy_ip_whitelist.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(second.find("copied unreadable policy file to " + copies[0].string()),
            std::string::npos);
  // The name carries the UTC time: .bad-YYYYMMDDTHHMMSSZ
  std::string suffix =
      copies[0].filename().string().substr(std::string("proxy_ip_whitelist.json.bad-").size());
  ASSERT_EQ(suffix.size(), 16u);
  EXPECT_EQ(suffix[8], 'T');
  EXPECT_EQ(suffix[15], 'Z');

  // A different bad content gets its own copy.
  writeFile(dir.policy(), "{oops again");
  loadCapturingLog(store);
  EXPECT_EQ(dir.setAside("proxy_ip_whitelist.json").size(), 2u);
}

TEST(FilesTest, SettingsLoad) {
  struct Case {
    const char* name;
    const char* settings;
    bool strict;
    size_t admins;
    bool set_aside;
  };
  const Case cases[] = {
      {"missing", nullptr, false, 0, false},
      {"good", R"({"strictUnlisted":true,"adminIPs":["10.0.0.1",  "10.0.0.2"]})", true, 2, false},
      {"malformed", R"({"strictUnlisted":true,"adminIPs":5})", false, 0, true},
      {"bad time", R"({"strictUnlisted":true,"trustedProxies":[{"addedAt":"x"}]})", false, 0, true},
  };
  for (const Case& c : cases) {
    DataDir dir;
    if (c.settings != nullptr) writeFile(dir.settings(), c.settings);
    Store store;
    store.replaceSettings({.strict_unlisted = true, .trusted_proxies = {{"1.1.1.1", Time{}, ""}}});
    std::string log = loadCapturingLog(store);
    EXPECT_EQ(settingsOf(store).strict_unlisted, c.strict) << c.name;
    EXPECT_EQ(settingsOf(store).admin_ips.size(), c.admins) << c.name;
    EXPECT_TRUE(settingsOf(store).trusted_proxies.empty()) << c.name;
    auto copies = dir.setAside("ip_whitelist_settings.json");
    EXPECT_EQ(copies.size(), c.set_aside ? 1u : 0u) << c.name;
    // Settings failures are never logged as such; only the kept copy is.
    EXPECT_EQ(log.find("parse "), std::string::npos) << log;
    EXPECT_EQ(log.empty(), !c.set_aside) << c.name << ": " << log;
  }
}

TEST(FilesTest, DirectoryInPlaceOfTheFile) {
  DataDir dir;
  fs::create_directory(dir.policy());
  Store store;
  std::string log = loadCapturingLog(store);
  std::string path = dir.policy().string();
  EXPECT_NE(log.find(" read " + path + ": read " + path + ": is a directory\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("unreadable"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(dir.policy()));

  putRule(store, "a", ProxyRule{});
  auto saved = saveData(store);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "rename " + path + ": is a directory");
}

TEST(FilesTest, SavesAreByteExact) {
  DataDir dir;
  fs::copy_file(kTestData / "input_policy.json", dir.policy());
  fs::copy_file(kTestData / "input_settings.json", dir.settings());
  Store store;
  EXPECT_EQ(loadCapturingLog(store), "");
  ASSERT_TRUE(saveData(store).has_value());
  ASSERT_TRUE(saveSettings(store).has_value());
  EXPECT_EQ(readFile(dir.policy()), readFile(kTestData / "expected_policy.json"));
  EXPECT_EQ(readFile(dir.settings()), readFile(kTestData / "expected_settings.json"));

  // What was written loads back to the same store.
  Store again;
  EXPECT_EQ(loadCapturingLog(again), "");
  RuleMap saved_rules = rulesOf(store);
  saved_rules.erase("gone");
  EXPECT_EQ(rulesOf(again), saved_rules);
  EXPECT_EQ(settingsOf(again), settingsOf(store));
}

TEST(FilesTest, EmptyStoreFiles) {
  DataDir dir;
  Store store;
  putRule(store, "nothing", std::nullopt);
  ASSERT_TRUE(saveData(store).has_value());
  ASSERT_TRUE(saveSettings(store).has_value());
  EXPECT_EQ(readFile(dir.policy()), "{\n  \"proxies\": {}\n}");
  EXPECT_EQ(readFile(dir.settings()), "{\n  \"strictUnlisted\": false\n}");
}

TEST(FilesTest, SaveWritesTheOpenMarkerFromTheSwitches) {
  DataDir dir;
  Store store;
  store.update([](PolicyDraft& draft) {
    ProxyRule stale;
    stale.ip_whitelist = true;
    stale.open_access = true;
    draft.put("a", stale);
    draft.put("b", ProxyRule{});
  });
  ASSERT_TRUE(saveData(store).has_value());
  EXPECT_EQ(
      readFile(dir.policy()),
      "{\n  \"proxies\": {\n    \"a\": {\n      \"ips\": [],\n      \"ipWhitelist\": true\n    },\n"
      "    \"b\": {\n      \"ips\": [],\n      \"openAccess\": true\n    }\n  }\n}");
}

TEST(FilesTest, SaveErrorNamesTheFile) {
  ::setenv("DATA_DIR", "/nonexistent/quaylock-dir", 1);
  Store store;
  auto data = saveData(store);
  auto settings = saveSettings(store);
  ::unsetenv("DATA_DIR");
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message,
            "open /nonexistent/quaylock-dir/proxy_ip_whitelist.json: no such file or directory");
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().message,
            "open /nonexistent/quaylock-dir/ip_whitelist_settings.json: no such file or directory");
}

TEST(FilesTest, FileModes) {
  DataDir dir;
  Store store;
  ASSERT_TRUE(saveData(store).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.policy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(::chmod(dir.policy().c_str(), 0640), 0);
  writeFile(dir.settings(), "{}");
  ASSERT_EQ(::chmod(dir.settings().c_str(), 0604), 0);
  ASSERT_TRUE(saveData(store).has_value());
  ASSERT_TRUE(saveSettings(store).has_value());
  ASSERT_EQ(::stat(dir.policy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(dir.settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // No temporary file is left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(FilesTest, SymbolicLinkTargetIsReplaced) {
  DataDir dir;
  fs::create_directory(dir.path() / "real");
  writeFile(dir.path() / "real" / "policy.json", "{}");
  fs::create_symlink("real/policy.json", dir.policy());
  // A link to a file that does not exist yet is followed too.
  fs::create_symlink("real/settings.json", dir.settings());
  Store store;
  ProxyRule rule;
  rule.ip_whitelist = true;
  putRule(store, "a", rule);
  store.replaceSettings({.strict_unlisted = true});
  ASSERT_TRUE(saveData(store).has_value());
  ASSERT_TRUE(saveSettings(store).has_value());
  EXPECT_TRUE(fs::is_symlink(dir.policy()));
  EXPECT_TRUE(fs::is_symlink(dir.settings()));
  EXPECT_EQ(readFile(dir.path() / "real" / "policy.json"), encodePolicyFile(rulesOf(store)));
  EXPECT_EQ(readFile(dir.path() / "real" / "settings.json"), encodeSettingsFile(settingsOf(store)));
}

TEST(FilesTest, ConcurrentSavesWriteTheLatestCopy) {
  DataDir dir;
  Store store;
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        store.update([&](PolicyDraft& draft) {
          ProxyRule r;
          r.token = std::to_string(t) + "-" + std::to_string(i);
          r.ips.assign(static_cast<size_t>(i % 7),
                       AllowEntry{"10.0.0." + std::to_string(t), Time{}, ""});
          draft.put("p" + std::to_string(t), r);
        });
        if (auto s = saveData(store); !s) errors[t] = s.error().message;
        store.update([&](PolicyDraft& draft) {
          Settings& settings = draft.editSettings();
          settings.strict_unlisted = !settings.strict_unlisted;
          settings.admin_ips.push_back({std::to_string(t), Time{}, ""});
        });
        if (auto s = saveSettings(store); !s) errors[t] = s.error().message;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // The last save took its copy after every change, so the files hold the
  // final state exactly.
  EXPECT_EQ(readFile(dir.policy()), encodePolicyFile(*store.snapshot()));
  EXPECT_EQ(readFile(dir.settings()), encodeSettingsFile(settingsOf(store)));
}

TEST(FilesTest, ASaveDuringAStormOfWritesHoldsOnePublishedSnapshot) {
  DataDir dir;
  Store store;
  std::atomic<bool> stop = false;
  // Each update sets every rule's token to one generation.
  std::thread writer([&] {
    for (long g = 0; !stop.load(); ++g) {
      store.update([&](PolicyDraft& draft) {
        for (int k = 0; k < 5; ++k) {
          draft.put("rule-" + std::to_string(k), ProxyRule{.token = "G" + std::to_string(g)});
        }
        if (g % 3 == 0) draft.erase("rule-4");
      });
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(saveData(store).has_value());
    auto rules = decodePolicyFile(readFile(dir.policy()));
    ASSERT_TRUE(rules.has_value());
    std::set<std::string> tokens;
    for (const auto& [name, rule] : *rules) tokens.insert(rule->token);
    EXPECT_LE(tokens.size(), 1u) << "a mix of snapshots was written";
  }
  stop = true;
  writer.join();
}

TEST(FilesTest, PathRules) {
  struct Case {
    const char* data_dir;
    const char* policy;
    const char* settings;
  };
  const Case cases[] = {
      {"/srv/data", "/srv/data/proxy_ip_whitelist.json", "/srv/data/ip_whitelist_settings.json"},
      {"/srv/data/", "/srv/data/proxy_ip_whitelist.json", "/srv/data/ip_whitelist_settings.json"},
      {"./data", "data/proxy_ip_whitelist.json", "data/ip_whitelist_settings.json"},
      {"/srv//x/../data", "/srv/data/proxy_ip_whitelist.json",
       "/srv/data/ip_whitelist_settings.json"},
  };
  for (const Case& c : cases) {
    ::setenv("DATA_DIR", c.data_dir, 1);
    EXPECT_EQ(dataPath(), c.policy);
    EXPECT_EQ(settingsPath(), c.settings);
  }

  // Without DATA_DIR: the working directory when the file is there, beside
  // the executable otherwise.
  ::setenv("DATA_DIR", "", 1);
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_FALSE(fs::exists(exe_dir / "proxy_ip_whitelist.json")) << "test needs a clean build dir";
  DataDir cwd;
  ::unsetenv("DATA_DIR");
  fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  EXPECT_EQ(dataPath(), (exe_dir / "proxy_ip_whitelist.json").string());
  EXPECT_EQ(settingsPath(), (exe_dir / "ip_whitelist_settings.json").string());
  writeFile(cwd.policy(), "{}");
  EXPECT_EQ(dataPath(), cwd.policy().string());
  EXPECT_EQ(settingsPath(), cwd.settings().string());
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace quaylock::store
