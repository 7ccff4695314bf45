// The options `quaylock user` and `quaylock key` share: --file PATH and
// --role ROLE (or --file=PATH, --role=ROLE), one switch of the command's
// own, and the words between them.
#ifndef QUAYLOCK_ACCOUNTS_COMMAND_OPTIONS_H_
#define QUAYLOCK_ACCOUNTS_COMMAND_OPTIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quaylock::accounts {

struct CommandOptions {
  std::string file;                 // --file; empty: not given
  std::optional<std::string> role;  // --role
  bool flag = false;                // the command's own switch was given
  std::vector<std::string> words;   // the rest, in order
};

// `flag` is the command's switch ("--off"). Any other argument that starts
// with '-' is refused, but with `dash_is_word` a lone "-" is a word.
Result<CommandOptions> parseCommandOptions(const std::vector<std::string>& args,
                                           std::string_view flag, bool dash_is_word);

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_COMMAND_OPTIONS_H_
