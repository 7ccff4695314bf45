/*
 * Converts between Time and RFC 3339 text with its own calendar arithmetic, independent of the
 * process's time zone. Parsing reads the text from left to right, checks the ranges, turns the
 * date into a day count and subtracts the offset. Formatting goes the other way, from seconds to
 * days to a civil date. Both directions rest on the same pair of day-count functions, which must
 * remain exact inverses.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>

#include "base/quote.h"

namespace quaylock {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61, 92 and so on. 1 May is therefore day 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil. Day 0 gives era 4, year 369 of the era and day 306 of the
// March-based year; that is month 10, hence 1 January, and the year 1969 goes up by one to 1970.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1..12, as it indexes the table; parse() checks it before calling.
unsigned daysIn(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Reads the text against the layout element by element, so that a failure
// can say which part of the text did not fit which part of the layout.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    int offset_seconds = 0;
    // The chain stops at the first element that does not fit, so the failure recorded by
    // mismatch() is the one reported.
    if (!digits(4, "2006", &year) || !literal("-") || !digits(2, "01", &month) || !literal("-") ||
        !digits(2, "02", &day) || !literal("T") || !digits(2, "15", &hour) || !literal(":") ||
        !digits(2, "04", &minute) || !literal(":") || !digits(2, "05", &second)) {
      return fail(cannotParse());
    }
    // A dot without a digit behind it is left in place, and zone() then rejects it.
    if (rest_.size() >= 2 && rest_[0] == '.' && isDigit(rest_[1])) {
      size_t n = 1;
      for (; n < rest_.size() && isDigit(rest_[n]); ++n) {
        // Digits past the ninth are below a nanosecond and dropped.
        if (n <= 9) nanos = nanos * 10 + (rest_[n] - '0');
      }
      // Scales a short fraction up to nanoseconds: for ".5", n is 2 and eight multiplications turn
      // 5 into 500000000. With nine or more digits the loop does not run.
      for (size_t k = n; k <= 9; ++k) nanos *= 10;
      rest_.remove_prefix(n);
    }
    if (!zone(&offset_seconds)) return fail(cannotParse());
    if (!rest_.empty()) return fail(prefix() + ": extra text: " + quote(rest_));

    if (month < 1 || month > 12) return fail(prefix() + ": month out of range");
    if (day < 1 || static_cast<unsigned>(day) > daysIn(year, month)) {
      return fail(prefix() + ": day out of range");
    }
    if (hour > 23) return fail(prefix() + ": hour out of range");
    if (minute > 59) return fail(prefix() + ": minute out of range");
    if (second > 59) return fail(prefix() + ": second out of range");
    if (offset_hours_ > 23) return fail(prefix() + ": timezone hour out of range");
    if (offset_minutes_ > 59) return fail(prefix() + ": timezone minute out of range");

    Time t;
    // The offset is subtracted to reach UTC: 10:00+02:00 is 08:00Z.
    t.seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                offset_seconds;
    t.nanos = nanos;
    // Only four-digit years can be written back.
    int64_t utc_year =
        civilFromDays(t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400).year;
    // Checked after the conversion because the offset can move the year: 0000-01-01T00:00:00+01:00
    // falls in year -1.
    if (utc_year < 0 || utc_year > 9999) return fail(prefix() + ": year outside of range [0,9999]");
    return t;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  std::string prefix() const { return "parsing time " + quote(text_); }

  std::string cannotParse() const {
    return prefix() + " as " + quote(kLayout) + ": cannot parse " + quote(failed_value_) + " as " +
           quote(failed_layout_);
  }

  // The readers consume text on success only, so rest_ still begins at the element that failed.
  // For "2024-5-01" the message names "5-01" as the value and "01" as the layout.
  bool mismatch(std::string_view layout_elem) {
    failed_value_ = rest_;
    failed_layout_ = layout_elem;
    return false;
  }

  bool literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return mismatch(lit);
    rest_.remove_prefix(lit.size());
    return true;
  }

  bool digits(size_t count, std::string_view layout_elem, int* out) {
    if (rest_.size() < count) return mismatch(layout_elem);
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!isDigit(rest_[i])) return mismatch(layout_elem);
      v = v * 10 + (rest_[i] - '0');
    }
    *out = v;
    rest_.remove_prefix(count);
    return true;
  }

  bool zone(int* offset_seconds) {
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      *offset_seconds = 0;
      return true;
    }
    std::string_view s = rest_;
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || !isDigit(s[1]) || !isDigit(s[2]) ||
        s[3] != ':' || !isDigit(s[4]) || !isDigit(s[5])) {
      return mismatch("Z07:00");
    }
    // Kept in members so that parse() can check their ranges after the date and time fields; for
    // "Z" they stay 0.
    offset_hours_ = (s[1] - '0') * 10 + (s[2] - '0');
    offset_minutes_ = (s[4] - '0') * 10 + (s[5] - '0');
    *offset_seconds = (offset_hours_ * 3600 + offset_minutes_ * 60) * (s[0] == '-' ? -1 : 1);
    rest_.remove_prefix(6);
    return true;
  }

  // These views point into the caller's text, which must outlive the parser.
  std::string_view text_;
  std::string_view rest_;
  std::string_view failed_value_;
  std::string_view failed_layout_;
  int offset_hours_ = 0;
  int offset_minutes_ = 0;
};

}  // namespace

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

std::string formatRFC3339(Time t) {
  // Rounds down rather than toward zero, so that the time of day is never negative: second -1 is
  // day -1 with 86399 seconds, or 23:59:59 on 1969-12-31.
  int64_t days = t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400;
  int64_t secs = t.seconds - days * 86400;
  Civil c = civilFromDays(days);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                    static_cast<long long>(c.year), c.month, c.day, static_cast<int>(secs / 3600),
                    static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  // A value above zero has a non-zero digit among the nine, so trimming the zeros ends before it
  // reaches the dot.
  if (t.nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(t.nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out.push_back('Z');
  return out;
}

std::string formatRFC3339Seconds(Time t) {
  t.nanos = 0;
  return formatRFC3339(t);
}

Result<Time> parseRFC3339(std::string_view text) { return Parser(text).parse(); }

}  // namespace quaylock
