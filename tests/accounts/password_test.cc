/*
 * Tests password hashing and the account lookup built on it. Hashes are made with the current
 * Argon2id parameters, older ones still verify but ask for a rehash, and an unknown name is
 * checked against a dummy hash.
 */
#include "accounts/password.h"

#include <gtest/gtest.h>

#include "accounts/accounts.h"

namespace quaylock::accounts {
namespace {

TEST(Password, HashVerifiesOnlyItsPassword) {
  // The crypto library has to be set up before the first hash is made.
  ASSERT_TRUE(initCrypto());
  Result<std::string> hash = hashPassword("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_TRUE(isArgon2idHash(*hash)) << *hash;
  // The memory cost m is counted in KiB, so 19456 is 19 MiB.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_TRUE(verifyPassword(*hash, "correct horse battery"));
  for (const char* wrong :
       {"", "correct horse batter", "correct horse battery ", "Correct horse battery"}) {
    EXPECT_FALSE(verifyPassword(*hash, wrong)) << wrong;
  }
  // A fresh salt each time.
  Result<std::string> again = hashPassword("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again);
  EXPECT_FALSE(needsRehash(*hash));
}

// Text that is not a usable hash must fail to verify, even if it equals the password or both are
// empty.
TEST(Password, HashesOfOtherFormsNeverMatch) {
  for (const std::string& hash : {std::string(), std::string("$argon2id$"),
                                  std::string("plain text"), std::string(200, 'a')}) {
    EXPECT_FALSE(verifyPassword(hash, "")) << hash;
    EXPECT_FALSE(verifyPassword(hash, "plain text")) << hash;
  }
}

TEST(Password, HashesOfOtherParametersVerifyButAskForARehash) {
  // t=3, m=12 MiB: made elsewhere, still good.
  const std::string other =
      "$argon2id$v=19$m=12288,t=3,p=1$uGn8DcFX5/09V3vJNdG8OQ$"
      "5Bxji/vGf1/dG4FBKEQZMjBCmV3NAQ22g2sAW0+mlrM";
  EXPECT_TRUE(verifyPassword(other, "x"));
  EXPECT_FALSE(verifyPassword(other, "y"));
  EXPECT_TRUE(needsRehash(other));
  // The dummy hash has the current parameters, so checking an unknown name costs the same work as
  // a real one.
  EXPECT_FALSE(needsRehash(kDummyHash));
}

TEST(Accounts, FindAndVerifyByName) {
  Result<std::string> hash = hashPassword("alice's long password");
  ASSERT_TRUE(hash);
  // Given out of alphabetical order, so find may not rely on the order of the list.
  const Accounts accounts({{.name = "zed", .password = *hash, .role = Role::kAdmin},
                           {.name = "alice", .password = *hash, .role = Role::kAdmin}});
  ASSERT_NE(accounts.find("alice"), nullptr);
  EXPECT_EQ(accounts.find("alice")->name, "alice");
  EXPECT_EQ(accounts.find("Alice"), nullptr);
  // The beginning of a name is not a match.
  EXPECT_EQ(accounts.find("al"), nullptr);
  EXPECT_EQ(accounts.verifyPassword("alice", "alice's long password"), accounts.find("alice"));
  EXPECT_EQ(accounts.verifyPassword("alice", "wrong password!!"), nullptr);
  // An unknown name is checked against the dummy hash, and never passes.
  EXPECT_EQ(accounts.verifyPassword("nobody", "alice's long password"), nullptr);
  EXPECT_EQ(accounts.verifyPassword("nobody", ""), nullptr);
  EXPECT_EQ(Accounts().verifyPassword("", ""), nullptr);
}

}  // namespace
}  // namespace quaylock::accounts
