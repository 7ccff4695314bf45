/*
 * Sorts the arguments, in one pass, into the shared options, the caller's switch and the remaining
 * words; the first bad argument ends it with an error.
 */
#include "accounts/command_options.h"

namespace quaylock::accounts {

Result<CommandOptions> parseCommandOptions(const std::vector<std::string>& args,
                                           std::string_view flag, bool dash_is_word) {
  CommandOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The index moves past the value, so a value is taken even if it starts with '-'; a repeated
    // option overwrites the earlier one.
    if (arg == "--file" || arg == "--role") {
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      (arg == "--file" ? out.file : out.role.emplace()) = args[++i];
    } else if (arg.starts_with("--file=")) {
      out.file = arg.substr(7);
    } else if (arg.starts_with("--role=")) {
      out.role = arg.substr(7);
    } else if (arg == flag) {
      out.flag = true;
    } else if (arg.starts_with("-") && !(dash_is_word && arg == "-")) {
      return fail("unknown option " + arg);
    } else {
      out.words.push_back(arg);
    }
  }
  return out;
}

}  // namespace quaylock::accounts
