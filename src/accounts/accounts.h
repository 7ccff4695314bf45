// The accounts in force: an immutable snapshot of the users file, taken by a
// reader without a lock and kept for its request, replaced whole by a
// reload (accounts/registry.h).
#ifndef QUAYLOCK_ACCOUNTS_ACCOUNTS_H_
#define QUAYLOCK_ACCOUNTS_ACCOUNTS_H_

#include <memory>
#include <string_view>

#include "accounts/users_file.h"

namespace quaylock::accounts {

class Accounts {
 public:
  explicit Accounts(AccountList accounts = {});

  // The account of that name (exactly), or null.
  const Account* find(std::string_view name) const;

  // The account when `password` is its password, else null. Takes the time
  // of one hash verify whether or not the name exists: an unknown name is
  // checked against a fixed hash of the same parameters, so the time taken
  // does not tell which names there are.
  const Account* verifyPassword(std::string_view name, std::string_view password) const;

  const AccountList& list() const { return accounts_; }
  size_t size() const { return accounts_.size(); }
  bool empty() const { return accounts_.empty(); }

 private:
  AccountList accounts_;  // sorted by name
};

using AccountsSnapshot = std::shared_ptr<const Accounts>;

// The hash an unknown name is verified against (made with kOpsLimit and
// kMemLimit of accounts/password.h; a test holds it to them).
extern const char kDummyHash[];

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_ACCOUNTS_H_
