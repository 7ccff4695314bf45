/*
 * Checks parseDuration against a table: well-formed text within the caller's limit gives seconds,
 * and anything else gives nullopt.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace quaylock {
namespace {

TEST(DurationTest, ReadsUnitsUpToTheMost) {
  using std::chrono::seconds;
  const seconds week(7 * 86400);
  struct Case {
    const char* text;
    std::optional<seconds> want;
  };
  const Case cases[] = {
      {"90", seconds(90)},    {"90s", seconds(90)},
      {"5m", seconds(300)},   {"8h", seconds(28800)},
      {"7d", week},           {"1h30m", seconds(5400)},
      {"1d1s", std::nullopt},  // beyond the most
      {"8d", std::nullopt},   {"", std::nullopt},
      {"1h30", std::nullopt}, {"h", std::nullopt},
      {"8 h", std::nullopt},  {"-1s", std::nullopt},
      {"1w", std::nullopt},   {"99999999999999999999s", std::nullopt},
  };
  for (const Case& c : cases) {
    // The limit is inclusive: 7d equals the week and passes, 8d does not. 1d1s runs with a limit
    // of one day, which its 86401 s exceed by one.
    EXPECT_EQ(parseDuration(c.text, c.text == std::string_view("1d1s") ? seconds(86400) : week),
              c.want)
        << c.text;
  }
}

}  // namespace
}  // namespace quaylock
