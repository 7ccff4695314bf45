#include "store/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaylock::store {
namespace {

TEST(MergeAdminIPList, KeepsPreviousEntriesAndStampsNewOnes) {
  Time yesterday{1700000000, 0};
  Time now{1700086400, 5};
  std::vector<std::string> looked_up;
  auto locate = [&](std::string_view t) {
    looked_up.emplace_back(t);
    return t.find('/') == std::string_view::npos ? "Label of " + std::string(t) : std::string();
  };
  AllowEntries previous = {{"1.2.3.4", yesterday, "L"}, {"9.9.9.9", yesterday, "gone"}};

  Result<AllowEntries> merged = mergeAdminIPList({{" 1.2.3.4 ", now, "ignored"},
                                                  {"2001:db8::/32", Time{}, "ignored"},
                                                  {"1.2.3.4", now, ""},
                                                  {"  ", now, ""},
                                                  {"8.8.8.8", Time{}, "ignored"}},
                                                 previous, locate, now);
  ASSERT_TRUE(merged.has_value());
  AllowEntries want = {{"1.2.3.4", yesterday, "L"},
                       {"2001:db8::/32", now, ""},
                       {"8.8.8.8", now, "Label of 8.8.8.8"}};
  EXPECT_EQ(*merged, want);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"2001:db8::/32", "8.8.8.8"}));

  // The later of two previous entries with one text is the one kept.
  merged = mergeAdminIPList({{"1.2.3.4", now, ""}},
                            {{"1.2.3.4", yesterday, "first"}, {"1.2.3.4", yesterday, "second"}},
                            locate, now);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->at(0).location, "second");

  merged = mergeAdminIPList({}, previous, locate, now);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->empty());
}

TEST(MergeAdminIPList, StopsAtTheFirstInvalidText) {
  auto locate = [](std::string_view) { return std::string(); };
  const std::pair<const char*, const char*> cases[] = {
      {"x", "admin IP \"x\": invalid IP or CIDR"},
      {" 10.0.0.0/33 ",
       "admin IP \"10.0.0.0/33\": invalid CIDR: invalid CIDR address: 10.0.0.0/33"},
      {"a\"b\\c\n", "admin IP \"a\\\"b\\\\c\": invalid IP or CIDR"},
      {"\x01z", "admin IP \"\\x01z\": invalid IP or CIDR"},
  };
  for (const auto& [text, want] : cases) {
    Result<AllowEntries> merged =
        mergeAdminIPList({{"1.2.3.4", Time{}, ""}, {text, Time{}, ""}}, {}, locate, Time{});
    ASSERT_FALSE(merged.has_value()) << text;
    EXPECT_EQ(merged.error().message, want);
  }
}

}  // namespace
}  // namespace quaylock::store
