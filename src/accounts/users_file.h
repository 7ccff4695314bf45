// The users file (USERS_FILE): the administrator accounts, one JSON document
// kept by hand or by `quaylock user`:
//
//   {
//     "accounts": [
//       {
//         "name": "alice",
//         "password": "$argon2id$v=19$m=19456,t=2,p=1$…",
//         "role": "admin"
//       },
//       {
//         "name": "bob",
//         "password": "$argon2id$…",
//         "role": "owner",
//         "proxies": ["ssh", "web"],
//         "totp": "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
//       }
//     ]
//   }
//
// Read with the service's JSON conventions (json/read.h): keys in any case,
// unknown keys ignored. It holds password hashes and the TOTP secrets, which
// must be readable to check codes: it is written readable by its owner only.
#ifndef QUAYLOCK_ACCOUNTS_USERS_FILE_H_
#define QUAYLOCK_ACCOUNTS_USERS_FILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_replace.h"

namespace quaylock::accounts {

enum class Role {
  kAdmin,  // everything the console offers
  kOwner,  // the rules of the proxies listed only
};

struct Account {
  std::string name;      // 1 to 64 of A-Z a-z 0-9 . _ @ -
  std::string password;  // an Argon2id hash text (accounts/password.h)
  Role role = Role::kAdmin;
  std::vector<std::string> proxies;  // kOwner: at least one, sorted, no repeats
  std::string totp;                  // the base32 TOTP secret; empty: none
};

// Accounts sorted by name.
using AccountList = std::vector<Account>;

// Whether `name` may name an account (the rule above); the reason when not.
Status validateName(std::string_view name);

// The accounts of a users file's text. Errors name the account and the
// field: `account "bob": role: "root" is neither admin nor owner`.
Result<AccountList> parseUsersFile(std::string_view text);

// The canonical text of the file: accounts by name, two-space indentation,
// a final newline; parseUsersFile() reads it back to the same list.
std::string encodeUsersFile(const AccountList& accounts);

struct UsersRead {
  bool missing = false;  // the file does not exist (no accounts then)
  AccountList accounts;
  FileId id;  // the version read
};

// Reads and parses the file at `path`. Errors name it: "read <path>: …" or
// "parse <path>: account …".
Result<UsersRead> readUsersFile(const std::string& path);

// Replaces the file with the canonical text of `accounts` (crash-safe, see
// base/file_replace.h), readable by its owner only.
Result<FileId> writeUsersFile(const std::string& path, const AccountList& accounts);

// "admin", "owner".
std::string_view roleName(Role role);

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_USERS_FILE_H_
