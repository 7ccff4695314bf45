/*
 * Follows the JSON users file from text to accounts and back, first in memory and then on disk.
 * parseUsersFile either gives a checked, sorted list or one error that names the account and
 * field, and encodeUsersFile turns a list into one fixed layout. readUsersFile and writeUsersFile
 * add the path, the file's permissions and the case of a file that is not there yet. The error
 * cases are put together from small text helpers, so that a case shows little more than the field
 * it is about.
 */
#include "accounts/users_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/temp_dir.h"

namespace quaylock::accounts {
namespace {

// Hash texts of the right form; what they hash does not matter here.
constexpr char kHashA[] = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo";
// Differs from kHashA so that, with two accounts, a mix-up of their passwords would show.
constexpr char kHashB[] = "$argon2id$v=19$m=19456,t=2,p=1$b3RoZXJzYWx0$b3RoZXJoYXNo";
constexpr char kSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // 20 bytes

// Takes the inside of a single account object and wraps it into a whole file.
std::string one(const std::string& fields) { return R"({"accounts":[{)" + fields + "}]}"; }
// Puts a valid name and hash in front, so what is wrong must lie in the fields given. These may
// not be empty, because the comma before them is already written: "role":1 becomes
// {"name":"bob","password":"...","role":1}.
std::string withHash(const std::string& fields) {
  return one(R"("name":"bob","password":")" + std::string(kHashA) + R"(",)" + fields);
}

// An account is called by its position, counted from 1, until its name is known to be valid, and
// by that name afterwards. The unknown key x draws no complaint, so its case reports the missing
// role. The long name has 65 characters, one too many, and the short secret has 16 characters of 5
// bits, 80 bits in place of 128. Names are compared without regard to case, and the message adds
// the second spelling when it differs from the first.
TEST(UsersFile, ParseErrorsNameTheAccountAndTheField) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into value of type users file"},
      {R"({"accounts":{}})",
       "json: cannot unmarshal object into field accounts of type list of accounts"},
      {R"({"accounts":["bob"]})",
       "account #1: json: cannot unmarshal string into value of type account object"},
      {one(R"("password":"x")"), "account #1: name: missing"},
      {one(R"("name":"b b","role":"admin")"),
       R"(account #1: name: "b b" is not 1 to 64 characters of A-Z a-z 0-9 . _ @ -)"},
      {one(R"("name":")" + std::string(65, 'a') + R"(")"), "account #1: name: \"" +
                                                               std::string(65, 'a') +
                                                               "\" is not 1 to 64 characters of "
                                                               "A-Z a-z 0-9 . _ @ -"},
      {one(R"("name":"bob","role":"admin")"), R"(account "bob": password: missing)"},
      {one(R"("name":"bob","password":"$2y$10$abc","role":"admin")"),
       R"(account "bob": password: not an Argon2id hash ($argon2id$...); set one with )"
       "quaylock user passwd"},
      {withHash(R"("role":1)"),
       R"(account "bob": json: cannot unmarshal number into field role of type string)"},
      {withHash(R"("x":1)"), R"(account "bob": role: missing (admin or owner))"},
      {withHash(R"("role":"root")"), R"(account "bob": role: "root" is neither admin nor owner)"},
      {withHash(R"("role":"admin","proxies":["web"])"),
       R"(account "bob": proxies: an admin account takes none)"},
      {withHash(R"("role":"owner")"),
       R"(account "bob": proxies: an owner account needs at least one)"},
      {withHash(R"("role":"owner","proxies":["web",""])"),
       R"(account "bob": proxies: an empty proxy name)"},
      {withHash(R"("role":"owner","proxies":["web","ssh","web"])"),
       R"(account "bob": proxies: "web" is listed twice)"},
      {withHash(R"("role":"admin","totp":"not base32!")"),
       R"(account "bob": totp: not a base32 secret (A-Z and 2-7, no padding))"},
      {withHash(R"("role":"admin","totp":"GEZDGNBVGY3TQOJQ")"),
       R"(account "bob": totp: shorter than 128 bits)"},
      {R"({"accounts":[{"name":"bob","password":")" + std::string(kHashA) +
           R"(","role":"admin"},{"name":"Bob","password":")" + kHashB + R"(","role":"admin"}]})",
       R"(account "bob": name: given twice (as "Bob"))"},
      {R"({"accounts":[{"name":"bob","password":")" + std::string(kHashA) +
           R"(","role":"admin"},{"name":"bob","password":")" + kHashB + R"(","role":"admin"}]})",
       R"(account "bob": name: given twice)"},
  };
  for (const auto& c : cases) {
    Result<AccountList> parsed = parseUsersFile(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.error) << c.text;
  }
}

TEST(UsersFile, EmptyFormsHoldNoAccounts) {
  // A null counts as nothing given, both for the whole file and for the list. Text of no length is
  // different: it is an error, as the first case above shows.
  for (const char* text : {"null", "{}", R"({"accounts":null})", R"({"accounts":[]})"}) {
    Result<AccountList> parsed = parseUsersFile(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_TRUE(parsed->empty()) << text;
  }
}

TEST(UsersFile, ReadsAnyKeyCaseAndWritesCanonically) {
  // The input is out of order on purpose: zed stands before al.ice, web before ssh, two keys have
  // unusual capitals, and "note" is a key the format does not know.
  const std::string text = R"({"Accounts":[
    {"name":"zed","password":")" +
                           std::string(kHashA) +
                           R"(","ROLE":"owner","proxies":["web","ssh"],"totp":")" + kSecret +
                           R"(","note":"ignored"},
    {"name":"al.ice@example-1_x","password":")" +
                           kHashB + R"(","role":"admin"}]})";
  Result<AccountList> parsed = parseUsersFile(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 2u);
  // Accounts are sorted by name, so the second one in the text comes first here.
  EXPECT_EQ((*parsed)[0].name, "al.ice@example-1_x");
  EXPECT_EQ((*parsed)[1].role, Role::kOwner);
  EXPECT_EQ((*parsed)[1].proxies, (std::vector<std::string>{"ssh", "web"}));
  EXPECT_EQ((*parsed)[1].totp, kSecret);
  // Empty fields are left out and not written as null or []: al.ice has neither "proxies" nor
  // "totp". The unknown "note" is gone, so a rewrite does not keep foreign keys. The text ends
  // with a newline.
  const std::string canonical = encodeUsersFile(*parsed);
  EXPECT_EQ(canonical, std::string(R"({
  "accounts": [
    {
      "name": "al.ice@example-1_x",
      "password": ")") + kHashB +
                           R"(",
      "role": "admin"
    },
    {
      "name": "zed",
      "password": ")" + kHashA +
                           R"(",
      "role": "owner",
      "proxies": [
        "ssh",
        "web"
      ],
      "totp": ")" + kSecret +
                           R"("
    }
  ]
}
)");
  // The canonical text must be a fixed point: reading it and writing it again gives the same
  // bytes, so a rewrite without a change leaves no difference in the file.
  Result<AccountList> again = parseUsersFile(canonical);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(encodeUsersFile(*again), canonical);
}

TEST(UsersFile, WrittenOwnerOnlyAndReadBack) {
  TempDir dir;
  const std::string path = dir.file("users.json");
  // A file that does not exist is a successful read with missing set, which lets a caller tell a
  // first use from a failure.
  Result<UsersRead> missing = readUsersFile(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->missing);

  // Proxies and totp are not set and stay empty, as an admin without a second factor has them.
  const AccountList accounts = {{.name = "bob", .password = kHashA, .role = Role::kAdmin}};
  ASSERT_TRUE(writeUsersFile(path, accounts));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<UsersRead> read = readUsersFile(path);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->accounts.size(), 1u);
  EXPECT_EQ(read->accounts[0].password, kHashA);

  // A file someone made readable by others loses those rights at the next
  // write.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(writeUsersFile(path, accounts));
  // st still holds the mode from the first write, so it has to be filled again before the
  // comparison.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Cut-off JSON. The error is the parser's own text with "parse" and the path in front.
  writeText(path, "{");
  Result<UsersRead> broken = readUsersFile(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "parse " + path + ": unexpected end of JSON input");
}

}  // namespace
}  // namespace quaylock::accounts
