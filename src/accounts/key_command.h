// `quaylock key …`: API keys in the keys file from the command line. A
// running service picks the edit up as it does the users file's.
//
//   quaylock key add NAME [--role admin|owner:PROXY[,PROXY…]] [--read-only]
//   quaylock key list
//   quaylock key revoke NAME
//
// each with [--file PATH] in place of api_keys.json in DATA_DIR. `add`
// prints the secret, once; the file keeps only its hash.
#ifndef QUAYLOCK_ACCOUNTS_KEY_COMMAND_H_
#define QUAYLOCK_ACCOUNTS_KEY_COMMAND_H_

#include <string>
#include <vector>

#include "accounts/users_file.h"
#include "base/error.h"
#include "base/time.h"

namespace quaylock::accounts {

enum class KeyAction { kAdd, kList, kRevoke };

struct KeyCommand {
  KeyAction action = KeyAction::kList;
  std::string name;
  Role role = Role::kAdmin;          // kAdd
  std::vector<std::string> proxies;  // kAdd, an owner's
  bool read_only = false;            // kAdd: --read-only
  std::string file;                  // --file, else the default path
};

// The arguments after "key"; `keys_file` is the default path. Errors are
// usage errors (exit status 2).
Result<KeyCommand> parseKeyCommand(const std::vector<std::string>& args,
                                   const std::string& keys_file);

struct KeyOutcome {
  int status = 0;  // 0 done, 1 the file cannot be read or written, 2 usage
  std::string text;
};

KeyOutcome runKey(const KeyCommand& command, Time now);

// The whole command: parses, runs, prints; answers the exit status. With
// `etcd` (ETCD_ENDPOINTS set) the keys are in etcd, made in the console:
// refused with a usage error.
int runKeyCommand(const std::vector<std::string>& args, const std::string& keys_file, bool etcd);

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_KEY_COMMAND_H_
