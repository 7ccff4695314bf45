// The audit trail: the shape of a line, the file it goes to (mode, rotation,
// turned off), reading its newest lines from the end, and what a change of a
// rule or the settings records.
#include "admin/audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/activity.h"
#include "admin/audit_changes.h"
#include "json/read.h"

namespace quaylock::admin {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own and removes it with everything in it when the test's
// scope ends, so file names such as audit.log can be reused between tests.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and not a literal. The path it returns points into that buffer and is copied into path_
    // before the buffer goes.
    std::string pattern = (fs::temp_directory_path() / "quaylock-audit-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Reads in binary so that carriage returns and other bytes arrive unchanged. A file that cannot be
// opened reads as empty text, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb\n" gives two,
// and text after the last newline still counts as a line.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readAll(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(AuditLine, KeysInTheirOrderAndOnlyWhenGiven) {
  // The fraction of 123,456,789 nanoseconds is written as .123; the rest is cut off.
  const Time t{1714550400, 123'456'789};  // 2024-05-01T08:00:00.123456789Z
  struct Case {
    const char* name;
    AuditEntry entry;
    std::string want;
  } cases[] = {
      {"every key",
       {.actor = "token:web",
        .source = "203.0.113.7",
        .action = "ip.add",
        .proxy = "web",
        .before = boost::json::object{{"ips", boost::json::array{}}},
        .after = boost::json::object{{"ips", boost::json::array{"203.0.113.8"}}},
        .result = "ok"},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"token:web","source":"203.0.113.7",)"
       R"("action":"ip.add","proxy":"web","before":{"ips":[]},"after":{"ips":["203.0.113.8"]},)"
       R"("result":"ok"})"},
      {"a sign-in: no proxy, before or after",
       {.actor = "anonymous", .source = "::1", .action = "signin.failed", .result = "password"},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"anonymous","source":"::1",)"
       R"("action":"signin.failed","result":"password"})"},
      {"a sum of refused sign-ins: their count last",
       {.actor = "anonymous",
        .source = "203.0.113.7",
        .action = "signin.refused",
        .result = "token",
        .count = 19'998},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"anonymous","source":"203.0.113.7",)"
       R"("action":"signin.refused","result":"token","count":19998})"},
      {"a reload: empty source, a rule added (null before), keys kept in the order given",
       {.actor = "file",
        .action = "policy.reload",
        .before = boost::json::object{{"zeta", nullptr}, {"alpha", true}},
        .after = boost::json::object{{"zeta", boost::json::object{{"b", 1}, {"a", false}}}}},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"file","source":"",)"
       R"("action":"policy.reload","before":{"zeta":null,"alpha":true},)"
       R"("after":{"zeta":{"b":1,"a":false}}})"},
      {"values escaped as every reply is",
       {.actor = "admin",
        .source = "127.0.0.1",
        .action = "rule.add",
        .proxy = "a\"<b>\n\x01",
        .after = boost::json::value("\xff")},
       R"({"time":"2024-05-01T08:00:00.123Z","actor":"admin","source":"127.0.0.1",)"
       R"("action":"rule.add","proxy":"a\"\u003cb\u003e\n\u0001","after":"\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auditLine(c.entry, t), c.want);
  }
}

// Milliseconds are padded to three digits, so 5,000,000 nanoseconds give .005. They are cut and
// not rounded: 999,999,999 stays at .999 and does not carry into the next second.
TEST(AuditLine, TimeHasMilliseconds) {
  struct Case {
    int32_t nanos;
    const char* want;
  } cases[] = {
      {0, "2024-05-01T08:00:00.000Z"},
      {5'000'000, "2024-05-01T08:00:00.005Z"},
      {999'999'999, "2024-05-01T08:00:00.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(auditTime(Time{1714550400, c.nanos}), c.want);
}

// Follows one log through its life: created on the first line, renamed under the open log,
// reopened under the old name, then opened by a second log. The four actions are named in order so
// that each line can be traced to the file it landed in.
TEST(AuditLog, FileIsOwnerOnlyAppendedAndReopenedAfterRotation) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  // With a mask of 077 even a file opened as 0666 would end up 0600. With no mask, the mode seen
  // below is the one the log asked for.
  const mode_t old_mask = ::umask(0);  // the mode must not rely on the umask
  AuditLog audit(path);
  EXPECT_FALSE(fs::exists(path));  // opened on the first line, not before
  ASSERT_TRUE(audit.append({.actor = "admin", .action = "first"}));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rotation renames the file: lines go on to the renamed one until the
  // reopen, then to a new file of the old name.
  fs::rename(path, path + ".1");
  // The log still holds the file it opened, and a rename changes the name but not the open file,
  // so this line follows "first" into audit.log.1.
  ASSERT_TRUE(audit.append({.actor = "admin", .action = "second"}));
  audit.reopen();
  // Only after the reopen does a line create audit.log again, which is why the renamed file ends
  // with two lines and the new one starts with one.
  ASSERT_TRUE(audit.append({.actor = "admin", .action = "third"}));

  const std::vector<std::string> rotated = linesOf(path + ".1");
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_NE(rotated[0].find(R"("action":"first")"), std::string::npos);
  EXPECT_NE(rotated[1].find(R"("action":"second")"), std::string::npos);
  const std::vector<std::string> fresh = linesOf(path);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find(R"("action":"third")"), std::string::npos);
  // The new file is made under the restored mask and must have the same mode as the first one.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that was there is appended to, never truncated.
  AuditLog again(path);
  ASSERT_TRUE(again.append({.actor = "admin", .action = "fourth"}));
  // The two lines are "third" and "fourth"; truncating on open would leave one.
  EXPECT_EQ(linesOf(path).size(), 2u);
}

// A log that is turned off reports success from append, so a caller that checks the result does
// not take a disabled trail for a failed write.
TEST(AuditLog, DashTurnsItOff) {
  TempDir dir;
  for (const char* path : {"-", ""}) {
    AuditLog audit(path);
    EXPECT_FALSE(audit.enabled());
    EXPECT_TRUE(audit.append({.actor = "admin", .action = "rule.add"}));
  }
  // Nothing named "-" appears where the process runs either.
  EXPECT_FALSE(fs::exists("-"));
}

// Lines handed to the replica, as the console would read them back.
struct KeptLines : AuditReplica {
  std::vector<std::string> lines;
  // Takes over the text and ignores the time, since the tests look only at which lines arrive and
  // in what order.
  void append(std::string line, Time) override { lines.push_back(std::move(line)); }
  boost::asio::awaitable<Result<std::vector<std::string>>> newest(size_t) override {
    co_return lines;
  }
};

// Three entries are appended and two reach the replica: the policy.reload by "etcd" is held back.
// The loop runs once with the file turned off and once with it on, because what the replica gets
// must not depend on the file.
TEST(AuditLog, EveryLineButAnotherInstancesReloadGoesToTheReplicaFileOrNot) {
  TempDir dir;
  for (const std::string& path : {std::string("-"), dir.file("audit.log")}) {
    // Declared before the log that is given its address, so it is destroyed after the log.
    KeptLines replica;
    AuditLog audit(path);
    audit.setReplica(&replica);
    EXPECT_TRUE(audit.append({.actor = "admin", .action = "rule.add", .proxy = "web"}));
    EXPECT_TRUE(audit.append({.actor = "etcd", .action = "policy.reload"}));
    EXPECT_TRUE(audit.append({.actor = "anonymous", .action = "signin.failed"}));
    ASSERT_EQ(replica.lines.size(), 2u) << path;
    // The replica gets the finished JSON line, in the same key order as the file, and not the
    // entry it was built from.
    EXPECT_NE(replica.lines[0].find(R"("actor":"admin","source":"","action":"rule.add")"),
              std::string::npos)
        << replica.lines[0];
    EXPECT_NE(replica.lines[1].find(R"("action":"signin.failed")"), std::string::npos);
    if (audit.enabled()) {
      // Ten is more than was written, so the size shows all three entries, the reload included.
      Result<std::vector<boost::json::value>> file = lastEntries(path, 10);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->size(), 3u);  // the file keeps them all
    }
  }
}

// The failure is reported at second 0, kept quiet at 59 and reported again at 60, so three failed
// appends leave two messages. Each append still returns false, whether or not it was reported.
TEST(AuditLog, UnwritableFileIsLoggedOnceAMinute) {
  TempDir dir;
  auto now = std::chrono::steady_clock::time_point{};
  // The directory "missing" is never created, so opening the file fails on every attempt. The
  // clock is a function that reads the local variable now, which lets the test move time without
  // waiting.
  AuditLog audit(dir.file("missing/audit.log"), [&now] { return now; });
  // Standard error goes to a file while the lines are written.
  const std::string captured = dir.file("stderr");
  // Anything still buffered must go to the real standard error before the descriptor is
  // redirected, or it would land in the captured file.
  fflush(stderr);
  // The duplicate keeps the original standard error reachable, so that it can be put back after
  // the three appends.
  const int saved = ::dup(STDERR_FILENO);
  const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(sink, STDERR_FILENO);
  EXPECT_FALSE(audit.append({.actor = "admin", .action = "a"}));
  now += std::chrono::seconds(59);
  EXPECT_FALSE(audit.append({.actor = "admin", .action = "b"}));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(audit.append({.actor = "admin", .action = "c"}));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(sink);
  int count = 0;
  for (const std::string& line : linesOf(captured)) {
    // The match covers the full path and the system's reason as well as the fixed wording, so
    // other output in the captured file is not counted.
    if (line.find("audit line not written (the change itself is stored): open " +
                  dir.file("missing/audit.log") + ": no such file or directory") !=
        std::string::npos) {
      ++count;
    }
  }
  EXPECT_EQ(count, 2);
}

// Each case gives the content, a limit and the lines expected, newest first. Empty lines do not
// use up the limit, and a carriage return before the newline is stripped, so "b\r\n" reads as "b".
// A last line without a newline is still returned.
TEST(ReadLastLines, FromTheEndNewestFirst) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  const std::string long_line(200'000, 'x');  // longer than a block read
  struct Case {
    const char* name;
    std::string content;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"no newline at the end", "a\nb\nc", 2, {"c", "b"}},
      {"fewer lines than asked", "a\nb\n", 5, {"b", "a"}},
      {"empty lines passed over", "a\n\n\nb\r\n\n", 5, {"b", "a"}},
      {"empty file", "", 3, {}},
      {"a line longer than a block", "first\n" + long_line + "\nlast\n", 2, {"last", long_line}},
      {"the first line of the file", long_line + "\nz\n", 3, {"z", long_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // it is read. Truncating removes the previous case's text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    Result<Tail> tail = readLastLines(path, c.limit);
    ASSERT_TRUE(tail) << tail.error().message;
    EXPECT_EQ(tail->lines, c.want);
  }
  Result<Tail> missing = readLastLines(dir.file("none"), 3);
  // A file that does not exist is a success with no lines, as a trail looks before its first
  // entry.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->lines.empty());
}

// Checks how much is read as well as what is returned, by way of the byte count that readLastLines
// reports. A reader that went through the whole file would return the same three lines but fail
// the bound.
TEST(ReadLastLines, ReadsOnlyTheEndOfALargeFile) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 200'000; ++i) {
      out << R"({"time":"2024-05-01T08:00:00.000Z","actor":"admin","n":)" << i << "}\n";
    }
  }
  // Confirms that the file is large enough for the bound below to mean something: 200,000 lines of
  // about 60 bytes come to roughly 12 MB.
  ASSERT_GT(fs::file_size(path), 10'000'000u);
  Result<Tail> tail = readLastLines(path, 3);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->lines.size(), 3u);
  // Counting starts at 0, so the newest line is 199999, and the third from the end is 199997.
  EXPECT_NE(tail->lines[0].find(R"("n":199999})"), std::string::npos);
  EXPECT_NE(tail->lines[2].find(R"("n":199997})"), std::string::npos);
  // 131,072 bytes, about one percent of the file.
  EXPECT_LE(tail->bytes_read, 128u * 1024);

  // Entries: lines that are not JSON objects (a hand edit, a cut-off line)
  // are passed over.
  std::ofstream(path, std::ios::app) << "[1,2]\nnot json\n";
  Result<std::vector<boost::json::value>> entries = lastEntries(path, 3);
  ASSERT_TRUE(entries);
  // The limit counts lines and not entries: the last three lines are "not json", "[1,2]" and
  // number 199999, and only the last of these is an object. Older lines are not fetched to make up
  // the number.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].at("n").as_int64(), 199999);
}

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
    EXPECT_EQ(auditLimit(c.text), c.want);
  }
}

// Builds a rule from the fields the cases vary and leaves the rest at their defaults. The
// addresses are taken by value so that they can be moved into the rule.
store::ProxyRule rule(std::vector<std::string> ips, std::string token, bool whitelist = true) {
  store::ProxyRule r;
  // Every entry gets the same time and label, so two rules built from the same arguments differ in
  // nothing.
  for (std::string& ip : ips) r.ips.push_back({std::move(ip), Time{}, "Town"});
  r.token = std::move(token);
  r.ip_whitelist = whitelist;
  return r;
}

std::string text(const boost::json::value& v) { return boost::json::serialize(v); }

TEST(RuleChange, RecordsWhatChangedAndNeverAToken) {
  // Long runs of one letter cannot turn up in the recorded text by chance, so finding one would
  // mean that a token got through. The two differ so that a rotation can be seen.
  const std::string secret = std::string(48, 'a');
  const std::string other = std::string(48, 'b');
  store::ProxyRule countries = rule({"1.2.3.4"}, secret);
  countries.allowed_countries = {"DE", "FR"};
  countries.geo_restrict = true;
  store::ProxyRule relabelled = rule({"1.2.3.4"}, secret);
  // Only the label differs from the rule built above, which must not count as a change.
  relabelled.ips[0].location = "Elsewhere";
  struct Case {
    const char* name;
    std::optional<store::ProxyRule> before, after;
    std::optional<std::string> want_before, want_after;  // nullopt: nothing recorded
  } cases[] = {
      {"an address added", rule({"1.2.3.4"}, secret), rule({"1.2.3.4", "5.6.7.8"}, secret),
       R"({"ips":[]})", R"({"ips":["5.6.7.8"]})"},
      {"an address removed", rule({"1.2.3.4", "5.6.7.8"}, secret), rule({"5.6.7.8"}, secret),
       R"({"ips":["1.2.3.4"]})", R"({"ips":[]})"},
      {"the token rotated", rule({}, secret), rule({}, other), R"({"token":"set"})",
       R"({"token":"rotated"})"},
      {"the allowlist turned off", rule({"1.2.3.4"}, secret), rule({}, "", false),
       R"({"ips":["1.2.3.4"],"ipWhitelist":true,"token":"set"})",
       R"({"ips":[],"ipWhitelist":false,"token":"none"})"},
      {"the allowlist turned on", rule({}, "", false), rule({}, secret),
       R"({"ipWhitelist":false,"token":"none"})", R"({"ipWhitelist":true,"token":"issued"})"},
      {"countries", rule({"1.2.3.4"}, secret), countries,
       R"({"allowedCountries":[],"geoRestrict":false})",
       R"({"allowedCountries":["DE","FR"],"geoRestrict":true})"},
      {"a rule added", std::nullopt, countries, "null",
       R"({"ips":["1.2.3.4"],"allowedCountries":["DE","FR"],"ipWhitelist":true,)"
       R"("geoRestrict":true,"caddyAuth":false,"token":"set"})"},
      {"a rule removed", rule({}, ""), std::nullopt,
       R"({"ips":[],"allowedCountries":[],"ipWhitelist":true,"geoRestrict":false,)"
       R"("caddyAuth":false,"token":"none"})",
       "null"},
      {"nothing changed", rule({"1.2.3.4"}, secret), rule({"1.2.3.4"}, secret), std::nullopt,
       std::nullopt},
      {"only a label changed", rule({"1.2.3.4"}, secret), relabelled, std::nullopt, std::nullopt},
      {"no rule either side", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Change> change = ruleChange(c.before, c.after);
    // A missing change and a change to JSON null are different results: the first is nullopt, the
    // second the text "null".
    ASSERT_EQ(change.has_value(), c.want_before.has_value());
    if (!change) continue;
    EXPECT_EQ(text(change->first), *c.want_before);
    EXPECT_EQ(text(change->second), *c.want_after);
    // The change is also put through the line writer, so the search for both tokens covers the
    // text that would be stored.
    const std::string line = auditLine({.before = change->first, .after = change->second}, {});
    EXPECT_EQ(line.find(secret), std::string::npos);
    EXPECT_EQ(line.find(other), std::string::npos);
  }
}

// Equal settings give no change at all. After that a switch and two lists are altered together, so
// one record has to carry all three.
TEST(SettingsChange, FieldsThatChanged) {
  store::Settings before;
  before.admin_ips = {{"10.0.0.1", Time{}, ""}, {"10.0.0.2", Time{}, ""}};
  store::Settings after = before;
  EXPECT_FALSE(settingsChange(before, after));
  after.strict_unlisted = true;
  after.admin_ips = {{"10.0.0.2", Time{}, ""}, {"10.0.0.3", Time{}, ""}};
  after.trusted_proxies = {{"127.0.0.1", Time{}, ""}};
  std::optional<Change> change = settingsChange(before, after);
  ASSERT_TRUE(change);
  EXPECT_EQ(text(change->first),
            R"({"strictUnlisted":false,"adminIPs":["10.0.0.1"],"trustedProxies":[]})");
  EXPECT_EQ(text(change->second),
            R"({"strictUnlisted":true,"adminIPs":["10.0.0.3"],"trustedProxies":["127.0.0.1"]})");
}

// The readable form lists each changed key as old -> new, and a side that is null is printed as
// "none" against the whole other side. Names and values are quoted and escaped, so a newline in an
// address cannot split the log line. With no source or proxy given, those parts are left out.
TEST(ChangeLogText, QuotesValuesAndShortensLongLists) {
  boost::json::array many;
  for (int i = 0; i < 15; ++i) many.emplace_back("10.0.0." + std::to_string(i));
  struct Case {
    const char* name;
    AuditEntry entry;
    std::string want;
  } cases[] = {
      {"an address added by a token holder",
       {.actor = "token:we\"b",
        .source = "203.0.113.7",
        .action = "ip.add",
        .proxy = "we\"b",
        .before = boost::json::object{{"ips", boost::json::array{}}},
        .after = boost::json::object{{"ips", boost::json::array{"1.2.3.4\n"}}}},
       R"(ip.add by token:"we\"b" from 203.0.113.7, proxy "we\"b": ips: [] -> ["1.2.3.4\n"])"},
      {"a switch and the token",
       {.actor = "admin",
        .source = "::1",
        .action = "switch.set",
        .proxy = "web",
        .before = boost::json::object{{"ipWhitelist", true}, {"token", "set"}},
        .after = boost::json::object{{"ipWhitelist", false}, {"token", "none"}}},
       R"(switch.set by admin from ::1, proxy "web": ipWhitelist: true -> false; )"
       R"(token: "set" -> "none")"},
      {"a rule removed, its long list shortened",
       {.actor = "admin",
        .source = "::1",
        .action = "rule.remove",
        .proxy = "web",
        .before = boost::json::object{{"ips", many}},
        .after = nullptr},
       R"(rule.remove by admin from ::1, proxy "web": {"ips": ["10.0.0.0", "10.0.0.1", )"
       R"("10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", )"
       R"("10.0.0.9", and 5 more]} -> none)"},
      {"a reload",
       {.actor = "file",
        .action = "settings.reload",
        .before = boost::json::object{{"strictUnlisted", false}},
        .after = boost::json::object{{"strictUnlisted", true}}},
       R"(settings.reload by file: strictUnlisted: false -> true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changeLogText(c.entry), c.want);
  }
}

}  // namespace
}  // namespace quaylock::admin
