// API keys: their records, the keys file and `quaylock key`.
#include "accounts/api_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/key_command.h"
#include "accounts/temp_dir.h"

namespace quaylock::accounts {
namespace {

// A secret is "ql_" followed by 64 characters, 67 in all, and two calls never give the same one.
TEST(ApiKeys, SecretsAreFreshAndKeptAsTheirSHA256) {
  const std::string a = *newKeySecret();
  EXPECT_TRUE(a.starts_with("ql_"));
  EXPECT_EQ(a.size(), 3u + 64u);
  EXPECT_NE(a, *newKeySecret());
  // SHA-256 of "abc" (FIPS 180-2's example).
  EXPECT_EQ(keyHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Records must survive encoding and parsing unchanged, and a bad record must be refused with an
// error that says which field is wrong.
TEST(ApiKeys, RecordsReadBackAndBadOnesNameTheirField) {
  const std::string sha(64, 'a');
  // Sets every field, while `admin` below leaves the optional ones at their defaults, so the round
  // trip covers both kinds of record.
  ApiKey owner{.name = "ci",
               .sha256 = sha,
               .role = Role::kOwner,
               .proxies = {"ssh", "web"},
               .read_only = true,
               .created = *parseRFC3339("2027-01-03T15:00:00Z"),
               .last_used = *parseRFC3339("2027-01-03T16:00:00Z")};
  ApiKey admin{.name = "deploy", .sha256 = sha, .created = owner.created};
  for (const ApiKey& key : {owner, admin}) {
    Result<ApiKey> back = parseKey(encodeKey(key));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, key);
  }
  // Defaults are left out of the text: no proxies, read-only flag or last use appear. The role is
  // written even though `admin` never set it.
  EXPECT_EQ(encodeKey(admin), R"({"name":"deploy","sha256":")" + sha +
                                  R"(","role":"admin","created":"2027-01-03T15:00:00Z"})");
  // Only the start of each message is compared. The hash must be 64 lower-case hex digits, so 64
  // times 'A' fails although its length is right. Role and proxies must agree: an owner needs
  // some, and an admin may have none.
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {R"({"name":"a b","sha256":")" + sha + R"(","role":"admin"})", "key #1: name: "},
      {R"({"name":"x","sha256":"abc","role":"admin"})", "key #1: sha256: not 64"},
      {R"({"name":"x","sha256":")" + std::string(64, 'A') + R"(","role":"admin"})",
       "key #1: sha256: not 64"},
      {R"({"name":"x","sha256":")" + sha + R"(","role":"root"})", "key #1: role: "},
      {R"({"name":"x","sha256":")" + sha + R"(","role":"owner"})", "key #1: proxies: an owner"},
      {R"({"name":"x","sha256":")" + sha + R"(","role":"admin","proxies":["web"]})",
       "key #1: proxies: an admin"},
      {R"({"name":"x","sha256":")" + sha + R"(","role":"admin","created":"yesterday"})",
       "key #1: created: "},
  };
  for (const auto& c : bad) {
    Result<ApiKey> read = parseKey(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
  }
  // Each record is valid alone; the file is refused because a name has to identify one key. The
  // error then gives that name instead of a position.
  Result<KeyList> twice =
      parseKeysFile(R"({"keys":[)" + encodeKey(admin) + "," + encodeKey(admin) + "]}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, R"(key "deploy": name: given twice)");
}

// Covers parsing alone: no command is run, so no keys file is needed.
TEST(KeyCommand, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "key: add, list or revoke"},
      {{"drop", "x"}, R"(key: unknown command "drop" (add, list or revoke))"},
      {{"add"}, "key add: give one NAME"},
      {{"list", "x"}, "key list: takes no NAME"},
      {{"add", "a/b"}, R"(NAME: "a/b" is not 1 to 64 characters of A-Z a-z 0-9 . _ @ -)"},
      {{"add", "x", "--role", "root"}, R"(--role "root": admin or owner:PROXY[,PROXY...])"},
      {{"add", "x", "--role", "owner:"}, "--role owner: needs proxy names: owner:PROXY[,PROXY...]"},
      {{"revoke", "x", "--read-only"}, "--role and --read-only go with add only"},
      {{"add", "x", "--secret", "s"}, "unknown option --secret"},
  };
  for (const auto& c : cases) {
    Result<KeyCommand> parsed = parseKeyCommand(c.args, "k.json");
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// The steps build on one another through the same file: add, refuse a duplicate, list, revoke,
// then fail on a broken file. Their order matters.
TEST(KeyCommand, AddListRevokeKeepOnlyTheHash) {
  TempDir dir;
  const std::string path = dir.file("api_keys.json");
  // The quarter second shows that times are kept in whole seconds: 15:00:00.25 is read back below
  // as 15:00:00.
  const Time now = *parseRFC3339("2027-01-03T15:00:00.25Z");
  const auto run = [&](std::vector<std::string> args) {
    Result<KeyCommand> command = parseKeyCommand(args, path);
    EXPECT_TRUE(command) << command.error().message;
    return runKey(*command, now);
  };
  // "web" is given twice and out of order; the key ends up with ssh,web, sorted and without the
  // repeat.
  KeyOutcome added = run({"add", "ci", "--role", "owner:web,ssh,web", "--read-only"});
  ASSERT_EQ(added.status, 0) << added.text;
  // 67 is the length of a whole secret, the 3 characters of "ql_" and 64 more.
  const std::string secret = added.text.substr(added.text.rfind("ql_"), 67);
  EXPECT_EQ(added.text, "added API key ci (owner:ssh,web, read-only); its secret, shown once:\n" +
                            secret + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Only the file's owner may read or
  // write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = readText(path);
  // Searches without the "ql_" prefix, so a secret stored without it would be found as well.
  EXPECT_EQ(stored.find(secret.substr(3)), std::string::npos);
  Result<KeysRead> read = readKeysFile(path);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->keys.size(), 1u);
  // The hash covers the whole secret, prefix included.
  EXPECT_EQ(read->keys[0].sha256, keyHash(secret));
  EXPECT_EQ(formatRFC3339(read->keys[0].created), "2027-01-03T15:00:00Z");
  // A name already taken ends with status 2, as does revoking an unknown key below; a keys file
  // that cannot be read ends with 1.
  EXPECT_EQ(run({"add", "ci"}).status, 2);
  EXPECT_EQ(run({"add", "deploy"}).status, 0);
  // Columns are as wide as their longest entry, so a longer name or role shifts the expected text.
  EXPECT_EQ(run({"list"}).text,
            "NAME    ROLE           ACCESS LAST USE\n"
            "ci      owner:ssh,web  read   never\n"
            "deploy  admin          write  never\n");
  EXPECT_EQ(run({"revoke", "ci"}).text, "revoked API key ci\n");
  EXPECT_EQ(run({"revoke", "ci"}).status, 2);
  writeText(path, "{");
  EXPECT_EQ(run({"list"}).status, 1);
}

}  // namespace
}  // namespace quaylock::accounts
