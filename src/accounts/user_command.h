// `quaylock user …`: edits the users file from the command line. A running
// service picks the edit up as it does a hand edit.
//
//   quaylock user add NAME [--role admin|owner:PROXY[,PROXY…]]
//   quaylock user passwd NAME
//   quaylock user remove NAME
//   quaylock user totp NAME [--off]
//   quaylock user list
//
// each with [--file PATH] in place of USERS_FILE. Passwords are asked on the
// terminal (twice, without echo) or read as one line of standard input;
// never taken from an argument, where other users of the machine see them.
#ifndef QUAYLOCK_ACCOUNTS_USER_COMMAND_H_
#define QUAYLOCK_ACCOUNTS_USER_COMMAND_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "accounts/users_file.h"
#include "base/error.h"

namespace quaylock::accounts {

enum class UserAction { kAdd, kPasswd, kRemove, kTotp, kList };

struct UserCommand {
  UserAction action = UserAction::kList;
  std::string name;
  Role role = Role::kAdmin;          // kAdd
  std::vector<std::string> proxies;  // kAdd, an owner's
  bool off = false;                  // kTotp: --off
  std::string file;                  // --file, else USERS_FILE
};

// The arguments after "user"; `users_file` is USERS_FILE's value. Errors are
// usage errors (exit status 2).
Result<UserCommand> parseUserCommand(const std::vector<std::string>& args,
                                     const std::string& users_file);

// How a run ended: the exit status and what it prints, each line with its
// newline (on standard output when it succeeded, else on standard error).
struct UserOutcome {
  int status = 0;  // 0 done, 1 the file cannot be read or written, 2 usage
  std::string text;
};

// Does what `command` says to its file. `password` is called for kAdd and
// kPasswd only, and gives the new password or why there is none (a usage
// error); a password shorter than kMinPasswordLength is refused.
UserOutcome runUser(const UserCommand& command,
                    const std::function<Result<std::string>()>& password);

// A password from standard input: asked twice on the terminal, without
// echo, when it is one; else its first line.
Result<std::string> readNewPassword();

// The whole command: parses, runs, prints; answers the exit status.
int runUserCommand(const std::vector<std::string>& args, const std::string& users_file);

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_USER_COMMAND_H_
