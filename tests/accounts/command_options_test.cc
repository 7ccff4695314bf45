/*
 * Tests the option parser shared by the account commands: options may stand anywhere among the
 * words, and the caller says which switch its command has and whether a lone "-" counts as a word.
 */
#include "accounts/command_options.h"

#include <gtest/gtest.h>

namespace quaylock::accounts {
namespace {

// Takes a value in both forms, "--file f.json" and "--role=owner:web", and keeps the remaining
// words in their order.
TEST(CommandOptions, SplitsOptionsFromWords) {
  Result<CommandOptions> got =
      parseCommandOptions({"add", "--file", "f.json", "bob", "--off", "--role=owner:web", "-"},
                          "--off", /*dash_is_word=*/true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->file, "f.json");
  EXPECT_EQ(got->role, "owner:web");
  EXPECT_TRUE(got->flag);
  EXPECT_EQ(got->words, (std::vector<std::string>{"add", "bob", "-"}));
}

// The only switch known here is --read-only, and it takes no value, so "--read-only=yes" is an
// unknown option.
TEST(CommandOptions, RefusesWhatTheCommandDoesNotTake) {
  const struct {
    std::vector<std::string> args;
    bool dash_is_word;
    std::string error;
  } cases[] = {
      {{"add", "--file"}, true, "--file needs a value"},
      {{"add", "--role"}, false, "--role needs a value"},
      {{"add", "-"}, false, "unknown option -"},
      {{"add", "--off"}, false, "unknown option --off"},  // another command's switch
      {{"add", "--read-only=yes"}, false, "unknown option --read-only=yes"},
  };
  for (const auto& c : cases) {
    Result<CommandOptions> got = parseCommandOptions(c.args, "--read-only", c.dash_is_word);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

}  // namespace
}  // namespace quaylock::accounts
