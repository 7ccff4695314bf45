/*
 * Turns a Response into the head of an HTTP/1.1 reply. writeHead() appends to the caller's buffer
 * a cached status line, the handler's headers, then the date, length and connection lines it works
 * out itself. Handlers' own framing headers are dropped, so the head cannot contradict the body
 * size or the Framing passed in; wantsClose() is where a handler's "Connection: close" is noticed.
 */
#include "http/wire.h"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <ostream>  // Boost's string_view needs it declared

#include "http/ascii.h"

namespace quaylock::http {
namespace {

bool isFramingHeader(std::string_view name) {
  return equalsIgnoreCase(name, "content-length") || equalsIgnoreCase(name, "transfer-encoding") ||
         equalsIgnoreCase(name, "connection");
}

// "HTTP/1.1 200 OK\r\n": each status line is made once, since every reply
// starts with one.
std::string_view statusLine(int status) {
  // Filled on first use, which the language makes thread-safe for a local static. Entry 0 is
  // status 100, so callers must pass 100 to 999. A code without a known reason, such as 299, reads
  // "HTTP/1.1 299 status code 299".
  static const std::array<std::string, 900> kLines = [] {
    std::array<std::string, 900> lines;
    for (int s = 100; s <= 999; ++s) {
      std::string& line = lines[static_cast<size_t>(s - 100)];
      line = "HTTP/1.1 " + std::to_string(s) + " ";
      const std::string_view reason = reasonPhrase(s);
      line += reason.empty() ? "status code " + std::to_string(s) : std::string(reason);
      line += "\r\n";
    }
    return lines;
  }();
  return kLines[static_cast<size_t>(status - 100)];
}

}  // namespace

bool statusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string_view reasonPhrase(int status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason.front() == '<') return {};  // Beast's "<unknown-status>"
  return {reason.data(), reason.size()};
}

bool wantsClose(const Response& response) {
  if (response.close()) return true;
  const std::string* connection = response.header("Connection");
  if (connection == nullptr) return false;
  std::string_view v = *connection;
  // Finds "close" anywhere in the value, in either case. Writing i + 5 on the left keeps a value
  // shorter than five characters from wrapping the unsigned size.
  for (size_t i = 0; i + 5 <= v.size(); ++i) {
    if (equalsIgnoreCase(v.substr(i, 5), "close")) return true;
  }
  return false;
}

// Writes the head into room sized for its longest form, then trims the
// rest: one size check for the whole head instead of one per piece, since
// every reply has one.
void writeHead(std::string& out, const Response& response, const Framing& framing) {
  int status = response.status();
  // Keeps the index into the status table within its 900 entries.
  if (status < 100 || status > 999) status = 500;
  const std::string_view status_line = statusLine(status);
  const std::string_view date = httpDate();
  constexpr std::string_view kDate = "Date: ";
  constexpr std::string_view kLength = "Content-Length: ";
  constexpr std::string_view kClose = "Connection: close\r\n";
  constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
  // An upper bound that put() relies on, since it checks nothing: any new piece of the head must
  // be added here. 20 is the digits of the largest 64-bit length, kKeepAlive is the longer
  // connection line, and 3 * 2 covers the line ends after date and length plus the blank line.
  // Each header adds 4 for ": " and its line end, even if it is skipped later.
  size_t most = status_line.size() + kDate.size() + date.size() + kLength.size() + 20 +
                kKeepAlive.size() + 3 * 2;
  for (const Response::Field& f : response.headers()) most += f.name.size() + f.value.size() + 4;
  const size_t start = out.size();
  out.resize(start + most);
  char* const begin = out.data() + start;
  char* p = begin;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  auto crlf = [&p] {
    p[0] = '\r';
    p[1] = '\n';
    p += 2;
  };

  put(status_line);
  bool has_date = false;
  for (const Response::Field& f : response.headers()) {
    if (!isToken(f.name) || isFramingHeader(f.name)) continue;
    if (equalsIgnoreCase(f.name, "date")) has_date = true;
    put(f.name);
    put(": ");
    // Header values go out on one line, trimmed like incoming ones are.
    std::string_view value = f.value;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A line break inside a value would start a new header line. Each is swapped for one space, so
    // the size reckoned above still holds: "x\r\nY: 1" goes out as "x  Y: 1".
    for (char c : value) *p++ = (c == '\r' || c == '\n') ? ' ' : c;
    crlf();
  }
  if (!has_date) {
    put(kDate);
    put(date);
    crlf();
  }
  // An empty body still gets "Content-Length: 0"; a 204 or 304 gets no length line.
  if (statusAllowsBody(status)) {
    put(kLength);
    p = std::to_chars(p, p + 20, response.body().size()).ptr;
    crlf();
  }
  // HTTP/1.1 connections persist by default, so keeping one open needs saying only to an HTTP/1.0
  // client.
  if (!framing.keep_alive) {
    put(kClose);
  } else if (framing.http10) {
    put(kKeepAlive);
  }
  crlf();
  out.resize(start + static_cast<size_t>(p - begin));
}

// Formats the date at most once a second per thread; the start value -1 makes a thread's first
// call fill the text. The view points at that thread's buffer, which a later call overwrites, so
// use or copy it before then.
std::string_view httpDate() {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  thread_local std::time_t cached_second = -1;
  thread_local char text[29];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    auto two = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    char* p = text;
    // Names are three letters each, so an index times 3 finds one: tm_mon 10 gives offset 30,
    // "Nov".
    std::memcpy(p, kDays + 3 * tm.tm_wday, 3);
    p[3] = ',';
    p[4] = ' ';
    two(p + 5, tm.tm_mday);
    p[7] = ' ';
    std::memcpy(p + 8, kMonths + 3 * tm.tm_mon, 3);
    p[11] = ' ';
    int year = tm.tm_year + 1900;
    two(p + 12, year / 100 % 100);
    two(p + 14, year % 100);
    p[16] = ' ';
    two(p + 17, tm.tm_hour);
    p[19] = ':';
    two(p + 20, tm.tm_min);
    p[22] = ':';
    two(p + 23, tm.tm_sec);
    std::memcpy(p + 25, " GMT", 4);
    cached_second = now;
  }
  return {text, sizeof text};
}

}  // namespace quaylock::http
