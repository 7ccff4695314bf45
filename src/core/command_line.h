// The command line: the service takes its configuration from the
// environment, so its arguments only pick what to run: serve (none),
// --version, --help, or the `check` and `user` commands with their options.
#ifndef QUAYLOCK_CORE_COMMAND_LINE_H_
#define QUAYLOCK_CORE_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace quaylock::core {

enum class Command {
  kServe,       // no arguments
  kVersion,     // --version: print the version, exit 0
  kHelp,        // --help (or -h): print the usage, exit 0
  kCheck,       // check --proxy P --ip A [--country CC] [--endpoint frp|auth]
  kUser,        // user …: the arguments after "user" go to accounts/user_command.h
  kKey,         // key …: the arguments after "key" go to accounts/key_command.h
  kUsageError,  // anything else: the usage on standard error, exit 2
};

struct CommandLine {
  Command command = Command::kServe;
  // kCheck: the values of its options.
  std::string proxy, ip, country, endpoint;
  // kUsageError: what was wrong, when more than the usage can say.
  std::string error;
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// The usage text: how to run it, and each environment variable on a line.
std::string usage();

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_COMMAND_LINE_H_
