#include "geo/label.h"

#include <gtest/gtest.h>

namespace quaylock::geo {
namespace {

TEST(FormatLocationLabel, JoinsCityRegionAndCountry) {
  struct Case {
    ipapiResponse reply;
    const char* want;
  };
  const Case cases[] = {
      {{" de ", "Germany", "Berlin", "Berlin"}, "Berlin, Germany"},
      {{"US", "", "California", ""}, "California, US"},
      {{"DE", "Germany", "BERLIN", "Berlin"}, "Berlin, Germany"},
      {{"AT", "Austria", "WIEN", "wien"}, "wien, Austria"},
      {{"DE", "Germany", "MÜNCHEN", "München"}, "München, Germany"},
      {{"US", "United States", "California", "Mountain View"},
       "Mountain View, California, United States"},
      {{" us ", "", "", ""}, "us"},
      {{"", "", " ", "\t"}, ""},
      {{"", "", "", ""}, ""},
      {{"", "", "Region", ""}, "Region"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLocationLabel(c.reply), c.want) << c.want;
}

TEST(ReadIpapiResponse, ReadsTheFourKeysWithTheServiceConventions) {
  Result<ipapiResponse> r = readIpapiResponse(
      R"({"IP":"8.8.8.8","Country_Code":"US","country_name":null,"region":"CA","CITY":"X"} junk)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->CountryCode, "US");
  EXPECT_EQ(r->CountryName, "");
  EXPECT_EQ(r->Region, "CA");
  EXPECT_EQ(r->City, "X");

  EXPECT_TRUE(readIpapiResponse("null").has_value());
  for (const char* bad : {"", "not json", "[1,2]", R"({"country_code":1})", R"({"city":{}})",
                          R"({"country_code":"US")"}) {
    Result<ipapiResponse> failed = readIpapiResponse(bad);
    EXPECT_FALSE(failed.has_value()) << bad;
    if (!failed) {
      EXPECT_FALSE(failed.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace quaylock::geo
