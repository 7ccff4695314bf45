/*
 * Runs the account commands in their two stages: parseUserCommand turns arguments and a fallback
 * path into a UserCommand or a usage error, and runUser carries that out on the users file and
 * returns a status and a text. The password comes from a callback, so a test can supply one, make
 * the asking fail, or insist that it never happens. The UserRuns fixture joins both stages on a
 * path in its own temporary directory, where no file exists until the first successful add.
 */
#include "accounts/user_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/password.h"
#include "accounts/temp_dir.h"
#include "accounts/totp.h"

namespace quaylock::accounts {
namespace {

// ADD_FAILURE marks the test as failed but does not leave the lambda, so an error is returned as
// well and the command under test ends without a password.
const std::function<Result<std::string>()> kNoPassword = [] {
  ADD_FAILURE() << "no password should be asked for";
  return fail("none");
};

// The lambda holds its own copy of the password, so it outlives the argument and gives the same
// answer however often it is called.
std::function<Result<std::string>()> given(std::string password) {
  return [password] { return password; };
}

// Nothing here touches a file: each mistake is found from the arguments alone. The second argument
// of parseUserCommand is the path used when --file is absent, so the last case, a correct list
// with an empty path, fails for want of a file.
TEST(UserCommand, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string users_file;
    std::string error;
  } cases[] = {
      {{}, "u.json", "add, passwd, remove, totp or list?"},
      {{"drop", "bob"}, "u.json", R"(unknown command "drop": add, passwd, remove, totp or list)"},
      {{"add"}, "u.json", "add takes one account name"},
      {{"add", "bob", "carol"}, "u.json", "add takes one account name"},
      {{"add", "b/b"},
       "u.json",
       R"(account name "b/b" is not 1 to 64 characters of A-Z a-z 0-9 . _ @ -)"},
      {{"add", "bob", "--role", "root"},
       "u.json",
       R"(--role "root": admin or owner:PROXY[,PROXY...])"},
      {{"add", "bob", "--role", "owner:"},
       "u.json",
       "--role owner: needs proxy names: owner:PROXY[,PROXY...]"},
      {{"add", "bob", "--role", "owner:web,,ssh"},
       "u.json",
       "--role owner: needs proxy names: owner:PROXY[,PROXY...]"},
      {{"add", "bob", "--role"}, "u.json", "--role needs a value"},
      {{"passwd", "bob", "--role", "admin"}, "u.json", "--role goes with add only"},
      {{"remove", "bob", "--off"}, "u.json", "--off goes with totp only"},
      {{"list", "bob"}, "u.json", "list takes no name"},
      {{"list", "--password", "x"}, "u.json", "unknown option --password"},
      {{"list"}, "", "no users file: set USERS_FILE or give --file PATH"},
  };
  for (const auto& c : cases) {
    Result<UserCommand> parsed = parseUserCommand(c.args, c.users_file);
    // Must be an ASSERT: error() below is meant for a result that failed.
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(UserCommand, OptionsAnywhereAndFileBeforeUsersFile) {
  // Options may stand before the action, and a value may follow "=" as well as a space. The
  // proxies web,ssh,web come back sorted and with the repeat dropped, as ssh and web.
  Result<UserCommand> add =
      parseUserCommand({"--file", "mine.json", "add", "bob", "--role=owner:web,ssh,web"}, "u.json");
  ASSERT_TRUE(add) << add.error().message;
  EXPECT_EQ(add->action, UserAction::kAdd);
  EXPECT_EQ(add->name, "bob");
  EXPECT_EQ(add->role, Role::kOwner);
  EXPECT_EQ(add->proxies, (std::vector<std::string>{"ssh", "web"}));
  EXPECT_EQ(add->file, "mine.json");
  // --off takes no value, so the word after it is still read as the account name.
  Result<UserCommand> totp = parseUserCommand({"totp", "--off", "bob"}, "u.json");
  ASSERT_TRUE(totp);
  EXPECT_TRUE(totp->off);
  EXPECT_EQ(totp->file, "u.json");
}

class UserRuns : public testing::Test {
 protected:
  // By default the password callback fails the test, so a command run without given() also proves
  // that it does not prompt.
  UserOutcome run(std::vector<std::string> args,
                  const std::function<Result<std::string>()>& password = kNoPassword) {
    // The path is added here and the fallback below is empty, so a run can reach no file but the
    // fixture's. A test that needs another path has to call parseUserCommand and runUser itself.
    args.insert(args.end(), {"--file", path_});
    Result<UserCommand> command = parseUserCommand(args, "");
    EXPECT_TRUE(command) << command.error().message;
    return runUser(*command, password);
  }
  Result<UsersRead> read() { return readUsersFile(path_); }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are built in the order of
  // declaration.
  const std::string path_ = dir_.file("users.json");
};

// One file is carried through the whole life of two accounts, so the steps depend on each other
// and on their order. Each run changes the file on disk, and an earlier UsersRead does not follow
// it, which is why the file is read again before each look at its contents.
TEST_F(UserRuns, AddPasswdTotpRemove) {
  UserOutcome added = run({"add", "alice"}, given("a long password"));
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.text, "added account alice (admin)\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(run({"add", "bob", "--role", "owner:web"}, given("bob's long password")).text,
            "added account bob (owner:web)\n");
  Result<UsersRead> file = read();
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_EQ(file->accounts.size(), 2u);
  EXPECT_TRUE(verifyPassword(file->accounts[0].password, "a long password"));
  EXPECT_EQ(file->accounts[1].proxies, std::vector<std::string>{"web"});

  EXPECT_EQ(run({"passwd", "alice"}, given("another long one")).text,
            "changed the password of alice\n");
  file = read();
  ASSERT_TRUE(file);
  EXPECT_TRUE(verifyPassword(file->accounts[0].password, "another long one"));

  UserOutcome on = run({"totp", "bob"});
  EXPECT_EQ(on.status, 0);
  file = read();
  ASSERT_TRUE(file);
  // The secret is new in each run, so the expected text is built from what the file now holds;
  // this also proves that the secret shown is the one stored. Index 1 is bob, after alice.
  const std::string secret = file->accounts[1].totp;
  EXPECT_EQ(on.text,
            "turned TOTP on for bob; add it to an authenticator app now (it is not "
            "shown again):\n" +
                secret + "\n" + otpauthURI("bob", secret) + "\n");
  EXPECT_EQ(run({"list"}).text,
            "NAME   ROLE       TOTP\n"
            "alice  admin      off\n"
            "bob    owner:web  on\n");
  EXPECT_EQ(run({"totp", "bob", "--off"}).text, "turned TOTP off for bob\n");
  // Turning it off a second time is no error, merely a different text.
  EXPECT_EQ(run({"totp", "bob", "--off"}).text, "TOTP was off already for bob\n");

  EXPECT_EQ(run({"remove", "alice"}).text, "removed account alice\n");
  file = read();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->accounts.size(), 1u);
  EXPECT_EQ(file->accounts[0].name, "bob");
  // Nothing secret is ever shown in a list.
  const std::string listed = run({"list"}).text;
  // Stored password hashes begin with this prefix, so finding it would mean that a hash had been
  // printed.
  EXPECT_EQ(listed.find("$argon2id$"), std::string::npos);
}

// The cases with kNoPassword also fix the order of the checks: whether the account exists is
// settled before a password is asked for. "eleven char" has 11 characters, one short of the limit.
TEST_F(UserRuns, RefusalsLeaveTheFileAsItWas) {
  ASSERT_EQ(run({"add", "alice"}, given("a long password")).status, 0);
  const std::string before = readText(path_);
  const struct {
    std::vector<std::string> args;
    std::function<Result<std::string>()> password;
    std::string text;
  } cases[] = {
      {{"add", "alice"},
       kNoPassword,
       R"(quaylock user: account "alice" exists already (quaylock user passwd changes its )"
       "password)\n"},
      {{"add", "bob"},
       given("eleven char"),
       "quaylock user: the password is shorter than 12 characters\n"},
      {{"add", "bob"},
       [] { return Result<std::string>(fail("the two passwords differ")); },
       "quaylock user: the two passwords differ\n"},
      {{"passwd", "bob"}, kNoPassword, "quaylock user: no account \"bob\" in " + path_ + "\n"},
      {{"remove", "bob"}, kNoPassword, "quaylock user: no account \"bob\" in " + path_ + "\n"},
      {{"totp", "bob"}, kNoPassword, "quaylock user: no account \"bob\" in " + path_ + "\n"},
  };
  for (const auto& c : cases) {
    UserOutcome outcome = run(c.args, c.password);
    // Status 2 means that the command was refused; a file that cannot be read or written gives 1,
    // as in the next test.
    EXPECT_EQ(outcome.status, 2) << c.text;
    EXPECT_EQ(outcome.text, c.text);
    // Compared byte for byte, so even a rewrite with the same accounts in another layout would
    // show.
    EXPECT_EQ(readText(path_), before);
  }
}

TEST_F(UserRuns, FilesThatCannotBeUsed) {
  EXPECT_EQ(run({"list"}).text, "no accounts: " + path_ + " does not exist yet\n");
  // Valid JSON of the wrong shape. A change to such a file has to stop at reading, since writing
  // would replace contents that were not understood.
  writeText(path_, "[1]");
  UserOutcome broken = run({"remove", "alice"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.text, "quaylock user: parse " + path_ +
                             ": json: cannot unmarshal array into value of type users file\n");
  EXPECT_EQ(readText(path_), "[1]");

  // The directory "no" is never made, so the file cannot be opened for writing. The password is
  // long enough, which leaves the path as the one thing wrong.
  Result<UserCommand> nowhere =
      parseUserCommand({"add", "bob", "--file", dir_.file("no/u.json")}, "");
  ASSERT_TRUE(nowhere);
  UserOutcome unwritable = runUser(*nowhere, given("a long password"));
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.text,
            "quaylock user: open " + dir_.file("no/u.json") + ": no such file or directory\n");
}

}  // namespace
}  // namespace quaylock::accounts
