/*
 * Keeps the accounts sorted by name, so that a lookup is a binary search, and checks passwords
 * against the hash found that way.
 */
#include "accounts/accounts.h"

#include <algorithm>

#include "accounts/password.h"

namespace quaylock::accounts {

// A hash of a password nobody is given, with the parameters of
// accounts/password.h.
const char kDummyHash[] =
    "$argon2id$v=19$m=19456,t=2,p=1$PNf3LQlgc44R8b49gl8J6g$"
    "gQ8lXhqLLmQ/Od/5tPNL10gZMiRzAtB4r+CPmcwt8IQ";

Accounts::Accounts(AccountList accounts) : accounts_(std::move(accounts)) {
  std::sort(accounts_.begin(), accounts_.end(),
            [](const Account& a, const Account& b) { return a.name < b.name; });
}

const Account* Accounts::find(std::string_view name) const {
  auto it = std::lower_bound(accounts_.begin(), accounts_.end(), name,
                             [](const Account& a, std::string_view n) { return a.name < n; });
  // lower_bound gives the first name not less than the wanted one: with "ann" and "eve", a search
  // for "bob" lands on "eve", hence the equality test.
  return it != accounts_.end() && it->name == name ? &*it : nullptr;
}

const Account* Accounts::verifyPassword(std::string_view name, std::string_view password) const {
  const Account* account = find(name);
  // Must run before `account` is tested, or an unknown name would skip the hash work. A match with
  // the dummy hash still gives null below.
  const bool good = accounts::verifyPassword(
      account ? std::string_view(account->password) : kDummyHash, password);
  return account && good ? account : nullptr;
}

}  // namespace quaylock::accounts
