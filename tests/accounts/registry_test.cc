/*
 * Tests how the registry loads the users file and follows its changes, through the snapshots it
 * hands out and the lines it logs. A missing file means no accounts, an unusable one fails the
 * start, and after the start a bad edit leaves the last good accounts in force. Readers keep the
 * snapshot they took while reload puts a new one in its place.
 */
#include "accounts/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "accounts/temp_dir.h"

namespace quaylock::accounts {
namespace {

// Has the form that the users file requires; no password is verified against it here.
constexpr char kHash[] = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo";

AccountList named(std::initializer_list<const char*> names) {
  AccountList out;
  for (const char* n : names) out.push_back({.name = n, .password = kHash});
  return out;
}

// The log lines a call writes, without their time.
template <class F>
std::vector<std::string> logged(F&& call) {
  testing::internal::CaptureStderr();
  call();
  const std::string text = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t start = 0;
  // Takes each piece that ends in a line break; text after the last break would be dropped.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // The time runs up to the first space, so the message starts just after it. A line without a
    // space is kept whole.
    const size_t space = line.find(' ');
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return lines;
}

TEST(Registry, WithoutAFileThereAreNoAccounts) {
  Registry none("");
  ASSERT_TRUE(none.load());
  EXPECT_TRUE(none.snapshot()->empty());

  TempDir dir;
  Registry missing(dir.file("users.json"));
  ASSERT_TRUE(missing.load());
  EXPECT_TRUE(missing.snapshot()->empty());
  EXPECT_EQ(missing.startupLine(), "Users file: " + dir.file("users.json") +
                                       " (0 accounts: it does not exist yet; quaylock user add "
                                       "creates it)");
  // Nothing changed: nothing logged.
  EXPECT_TRUE(logged([&] { missing.reload(false); }).empty());
}

// Unlike a missing file, one that exists but cannot be used is an error, and load reports it
// instead of starting with no accounts.
TEST(Registry, AFileThatCannotBeUsedStopsTheStart) {
  TempDir dir;
  const std::string path = dir.file("users.json");
  writeText(path, R"({"accounts":[{"name":"bob"}]})");
  Status loaded = Registry(path).load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "parse " + path + R"(: account "bob": password: missing)");
  // An empty name leads to the temporary directory itself, which exists but is not a regular file.
  Status directory = Registry(dir.file("")).load();
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message.find("not a regular file"), std::string::npos)
      << directory.error().message;
}

TEST(Registry, ReloadsGoodEditsAndKeepsTheLastGoodAccounts) {
  TempDir dir;
  const std::string path = dir.file("users.json");
  ASSERT_TRUE(writeUsersFile(path, named({"alice", "bob"})));
  Registry registry(path);
  ASSERT_TRUE(registry.load());
  EXPECT_EQ(registry.startupLine(), "Users file: " + path + " (2 accounts)");
  // Held until the end of the test, to show that later reloads do not change it.
  const AccountsSnapshot first = registry.snapshot();

  EXPECT_TRUE(logged([&] { registry.reload(false); }).empty());
  // An unchanged file leaves the very same snapshot in place.
  EXPECT_EQ(registry.snapshot(), first);

  ASSERT_TRUE(writeUsersFile(path, named({"carol"})));
  EXPECT_EQ(logged([&] { registry.reload(false); }),
            std::vector<std::string>{"reloaded " + path + " (1 account)"});
  EXPECT_NE(registry.snapshot()->find("carol"), nullptr);
  // A reader's snapshot stays whole while another replaces it.
  EXPECT_NE(first->find("alice"), nullptr);

  // Both the role and the password are wrong here; the error names the missing password.
  writeText(path, R"({"accounts":[{"name":"carol","role":"x"}]})");
  const std::string refused = "not reloaded, the last good accounts stay in force: parse " + path +
                              R"(: account "carol": password: missing)";
  EXPECT_EQ(logged([&] { registry.reload(false); }), std::vector<std::string>{refused});
  EXPECT_NE(registry.snapshot()->find("carol"), nullptr);
  // Told once until the file changes; a SIGHUP tells it again.
  EXPECT_TRUE(logged([&] { registry.reload(false); }).empty());
  EXPECT_EQ(logged([&] { registry.reload(true); }), std::vector<std::string>{refused});

  // Removing the file counts as a change of its own, not as a bad edit: the accounts are dropped,
  // and the last good ones do not stay.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(logged([&] { registry.reload(false); }),
            std::vector<std::string>{"Users file " + path + " is gone: no accounts"});
  EXPECT_TRUE(registry.snapshot()->empty());
}

}  // namespace
}  // namespace quaylock::accounts
