// The accounts in force and the users file they come from: loaded at start
// (a file that exists but cannot be used stops the start), then reloaded
// when the file changes. Readers take a snapshot from any thread.
#ifndef QUAYLOCK_ACCOUNTS_REGISTRY_H_
#define QUAYLOCK_ACCOUNTS_REGISTRY_H_

#include <optional>
#include <string>

#include "accounts/accounts.h"
#include "accounts/kept_file.h"
#include "base/error.h"
#include "base/file_replace.h"
#include "base/mutex.h"
#include "base/shared_slot.h"

namespace quaylock::accounts {

class Registry {
 public:
  // `path` is USERS_FILE; empty: no users file, and never an account.
  explicit Registry(std::string path);

  // Reads the file at start. Fails, naming the file and the reason, when it
  // exists but cannot be read or parsed; a file that does not exist yet
  // gives no accounts.
  Status load();

  // Reads the file again when it changed since the last read (by its
  // identity), or with `always` in any case: a good file replaces the
  // accounts, a bad one keeps them and is told once, until it changes. A
  // file removed leaves no accounts, as a start without it would. Logs
  // what it did. From one thread at a time.
  void reload(bool always);

  // The accounts in force (never null).
  AccountsSnapshot snapshot() const { return slot_.load(); }

  const std::string& path() const { return path_; }
  // The start-up line: "Users file: <path> (2 accounts)", or that it
  // does not exist yet.
  std::string startupLine() const;

 private:
  const std::string path_;
  SharedSlot<const Accounts> slot_{std::make_shared<const Accounts>()};
  mutable base::Mutex mu_;
  bool present_ GUARDED_BY(mu_) = false;
  KeptVersion kept_ GUARDED_BY(mu_);
};

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_REGISTRY_H_
