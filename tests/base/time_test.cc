/*
 * Checks parseRFC3339 and formatRFC3339 together: accepted times are converted to UTC, written in
 * one normal form and must parse back to the same value. Refused times must give the exact error
 * text. The tests also fix the difference between the zero time and the Unix epoch.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace quaylock {
namespace {

TEST(TimeTest, ParsesAndWritesInUtc) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The offset is subtracted to reach UTC: 23:00 at -01:30 becomes 00:30 the next day, here across
  // a year's end. Fractions lose trailing zeros, so .500 becomes .5 and .000 vanishes, and digits
  // past the ninth are cut off. 2000 is a leap year because it divides by 400. 0001-01-01T00:30 at
  // +01:00 lands in year 0000, which can still be written.
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
      {"1999-12-31T23:00:00-01:30", "2000-01-01T00:30:00Z"},
      {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00:00-00:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00:00.5Z", "2024-05-01T08:00:00.5Z"},
      {"2024-05-01T08:00:00.500Z", "2024-05-01T08:00:00.5Z"},
      {"2024-05-01T08:00:00.000Z", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00:00.123456789Z", "2024-05-01T08:00:00.123456789Z"},
      {"2024-05-01T08:00:00.1234567891Z", "2024-05-01T08:00:00.123456789Z"},
      {"2024-01-02T03:04:05.000000001+00:00", "2024-01-02T03:04:05.000000001Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:30:00+01:00", "0000-12-31T23:30:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.in);
    // Stops the test on a failed parse, since the next lines read the value.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message;
    EXPECT_EQ(formatRFC3339(*t), c.out) << c.in;
    // The written form may differ from the input, so the round trip compares the times and not the
    // texts.
    auto again = parseRFC3339(formatRFC3339(*t));
    ASSERT_TRUE(again.has_value()) << c.in;
    EXPECT_EQ(*again, *t) << c.in;
  }
}

TEST(TimeTest, ZeroTimeAndEpoch) {
  // A default Time is the start of year 1 and not the epoch, which has to be asked for with
  // explicit zeros. Code that tests for "no time" must therefore use isZero and not compare the
  // seconds with 0.
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_EQ(formatRFC3339(Time{0, 0}), "1970-01-01T00:00:00Z");
  Time now = Time::now();
  // A moment in November 2023, so this fails if now() counts in another unit or from another
  // start.
  EXPECT_GT(now.seconds, 1'700'000'000);
  // The current time usually has a fraction, which must survive writing and parsing in full.
  EXPECT_EQ(*parseRFC3339(formatRFC3339(now)), now);
}

TEST(TimeTest, RefusesWithTheCause) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The long layout in the messages is Go's reference time, whose parts stand for the fields:
  // "2006" is the year, "15" the hour, "Z07:00" the offset. A wrong shape reports the unread rest
  // and the part expected there, so "2024-05-01" fails with nothing left where "T" should be. A
  // right shape with an impossible value names the field instead. The day is checked against month
  // and year: 1900 divides by 100 but not by 400, so it has no 29 February. The year is checked
  // after the shift to UTC, where 9999-12-31T23:30 at -01:00 would fall in year 10000.
  const Case cases[] = {
      {"yesterday",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-01",
       R"(parsing time "2024-05-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024/05/01T10:00:00Z",
       R"(parsing time "2024/05/01T10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/05/01T10:00:00Z" as "-")"},
      {"2024-05-01 10:00:00Z",
       R"(parsing time "2024-05-01 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")"},
      {"2024-05-01T1:00:00Z",
       R"(parsing time "2024-05-01T1:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1:00:00Z" as "15")"},
      {"2024-05-01T10:00:00",
       R"(parsing time "2024-05-01T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T10:00:00z",
       R"(parsing time "2024-05-01T10:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-05-01T10:00:00.Z",
       R"(parsing time "2024-05-01T10:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-05-01T10:00:00+0200",
       R"(parsing time "2024-05-01T10:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-05-01T10:00:00Zjunk",
       R"(parsing time "2024-05-01T10:00:00Zjunk": extra text: "junk")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T10:60:00Z", R"(parsing time "2024-05-01T10:60:00Z": minute out of range)"},
      {"2024-05-01T10:00:60Z", R"(parsing time "2024-05-01T10:00:60Z": second out of range)"},
      {"2024-05-01T10:00:00+24:00",
       R"(parsing time "2024-05-01T10:00:00+24:00": timezone hour out of range)"},
      {"2024-05-01T10:00:00+01:60",
       R"(parsing time "2024-05-01T10:00:00+01:60": timezone minute out of range)"},
      // Could not be written back as a four-digit year.
      {"9999-12-31T23:30:00-01:00",
       R"(parsing time "9999-12-31T23:30:00-01:00": year outside of range [0,9999])"},
      {"0000-01-01T00:30:00+01:00",
       R"(parsing time "0000-01-01T00:30:00+01:00": year outside of range [0,9999])"},
      {"2024-05-01T10:00:00\n",
       R"(parsing time "2024-05-01T10:00:00\n" as "2006-01-02T15:04:05Z07:00": cannot parse "\n" as "Z07:00")"},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    // The input is quoted with escapes: the newline in the last row shows up in the message as a
    // backslash and an n.
    EXPECT_EQ(t.error().message, c.message);
  }
}

}  // namespace
}  // namespace quaylock
