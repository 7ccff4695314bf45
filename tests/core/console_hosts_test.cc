#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/config.h"

namespace quaylock::core {
namespace {

// CONSOLE_HOSTS is compared without regard to case or a trailing dot, so it
// is kept in one form: lower case, no dot, no empty names.
TEST(ConfigFromEnvironment, ConsoleHostsKeptAsPlainNames) {
  const struct {
    const char* value;  // nullptr: unset
    std::vector<std::string> names;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {" , ,", {}},
      {"console.example", {"console.example"}},
      {" Allow.Example.NET , quay,,console.example. ",
       {"allow.example.net", "quay", "console.example"}},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("CONSOLE_HOSTS");
    } else {
      setenv("CONSOLE_HOSTS", c.value, 1);
    }
    EXPECT_EQ(configFromEnvironment().console_hosts, c.names) << (c.value ? c.value : "unset");
  }
  unsetenv("CONSOLE_HOSTS");
}

}  // namespace
}  // namespace quaylock::core
