// The Activity card's query: how many entries it asks for.
#include "admin/activity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quaylock::admin {
namespace {

// An absent limit and "100" both give 100, and leading zeros are allowed, so "007" gives 7.
// Anything out of range, signed, padded or with trailing text gives nullopt: "101" is refused, not
// lowered to 100.
TEST(AuditLimit, OneToAHundred) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<size_t> want;
  } cases[] = {
      {std::nullopt, 100},    {"1", 1},
      {"100", 100},           {"007", 7},
      {"0", std::nullopt},    {"101", std::nullopt},
      {"", std::nullopt},     {"-1", std::nullopt},
      {"5x", std::nullopt},   {" 5", std::nullopt},
      {"1000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "absent");
    // Comparing the optionals whole keeps a refused text apart from any number.
    EXPECT_EQ(auditLimit(c.text), c.want);
  }
}

}  // namespace
}  // namespace quaylock::admin
