/*
 * Exercises mergeAdminIPList, which builds the list to store from a submitted list and the
 * previous one. Submitted texts are trimmed, then matched against the previous entries: a match is
 * taken over whole, and a new text gets the given time and perhaps a label from the locate
 * callback. The callbacks in two of the tests record their arguments, so the lookups made are
 * checked as well as the result. One bad text fails the whole call with a message and no list.
 */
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
  // The kept address is missing here because a listed entry keeps its label without a new lookup.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"2001:db8::/32", "8.8.8.8"}));

  // The later of two previous entries with one text is the one kept.
  merged = mergeAdminIPList({{"1.2.3.4", now, ""}},
                            {{"1.2.3.4", yesterday, "first"}, {"1.2.3.4", yesterday, "second"}},
                            locate, now);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->at(0).location, "second");

  // Entries found only in previous are not carried over, so submitting nothing clears the list and
  // is no error.
  merged = mergeAdminIPList({}, previous, locate, now);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->empty());
}

TEST(MergeAdminIPList, StopsAtTheFirstInvalidText) {
  auto locate = [](std::string_view) { return std::string(); };
  // Messages quote the trimmed text with escapes, and a slash selects the longer CIDR wording.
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

// DNS names only where the list takes them, and without a label; a new
// entry keeps the expiry it was submitted with, a listed one its own.
TEST(MergeAdminIPList, NamesWhereAllowedAndSubmittedExpiries) {
  const Time now{1700086400, 0}, soon{1700090000, 0}, later{1700999999, 0};
  std::vector<std::string> looked_up;
  auto locate = [&](std::string_view t) {
    looked_up.emplace_back(t);
    return std::string("here");
  };
  const AllowEntries previous = {{"1.2.3.4", Time{}, "L", soon}};
  const AllowEntries submitted = {{"home.example.net", Time{}, "", later},
                                  {"1.2.3.4", Time{}, "", later},
                                  {"5.6.7.8", Time{}, "", Time{}}};
  Result<AllowEntries> merged = mergeAdminIPList(submitted, previous, locate, now, true);
  ASSERT_TRUE(merged.has_value());
  const AllowEntries want = {{"home.example.net", now, "", later},
                             {"1.2.3.4", Time{}, "L", soon},
                             {"5.6.7.8", now, "here", Time{}}};
  EXPECT_EQ(*merged, want);
  // Neither the DNS name nor the already listed address was looked up.
  EXPECT_EQ(looked_up, std::vector<std::string>{"5.6.7.8"});

  merged = mergeAdminIPList(submitted, previous, locate, now);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message, "admin IP \"home.example.net\": invalid IP or CIDR");
}

}  // namespace
}  // namespace quaylock::store
