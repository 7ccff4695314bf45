// The audit file: its mode, rotation and failures, the queue in front of it
// (order kept, drained before the log goes, bounded), and the lines handed to
// the replica.
#include "audit/appender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/files.h"
#include "audit/tail.h"
#include "base/offload.h"
#include "json/read.h"

namespace quaylock::audit {
namespace {

namespace fs = std::filesystem;
using test::linesOf;
using test::TempDir;

// Appends and waits, as a reply does, until the line is in the file.
bool appendWritten(AuditLog& audit, const AuditEntry& entry) {
  const bool queued = audit.append(entry);
  runToEnd(audit.written());
  return queued;
}

std::string lineOf(std::string_view action) {
  return auditLine({.actor = "admin", .action = std::string(action)}, Time::now()) + "\n";
}

// The lines written to standard error while `work` runs.
std::vector<std::string> stderrOf(const TempDir& dir, const std::function<void()>& work) {
  const std::string captured = dir.file("stderr");
  fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(sink, STDERR_FILENO);
  work();
  fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(sink);
  return linesOf(captured);
}

TEST(AuditLog, FileIsOwnerOnlyAppendedAndReopenedAfterRotation) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  const mode_t old_mask = ::umask(0);  // the mode must not rely on the umask
  AuditLog audit(path);
  EXPECT_FALSE(fs::exists(path));  // opened on the first line, not before
  ASSERT_TRUE(appendWritten(audit, {.actor = "admin", .action = "first"}));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rotation renames the file: lines go on to the renamed one until the
  // reopen, then to a new file of the old name. The reopen waits for the
  // lines queued before it.
  fs::rename(path, path + ".1");
  ASSERT_TRUE(audit.append({.actor = "admin", .action = "second"}));
  audit.reopen();
  ASSERT_TRUE(appendWritten(audit, {.actor = "admin", .action = "third"}));

  const std::vector<std::string> rotated = linesOf(path + ".1");
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_NE(rotated[0].find(R"("action":"first")"), std::string::npos);
  EXPECT_NE(rotated[1].find(R"("action":"second")"), std::string::npos);
  const std::vector<std::string> fresh = linesOf(path);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find(R"("action":"third")"), std::string::npos);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that was there is appended to, never truncated.
  AuditLog again(path);
  ASSERT_TRUE(appendWritten(again, {.actor = "admin", .action = "fourth"}));
  EXPECT_EQ(linesOf(path).size(), 2u);
}

TEST(AuditLog, DashTurnsItOff) {
  TempDir dir;
  for (const char* path : {"-", ""}) {
    AuditLog audit(path);
    EXPECT_FALSE(audit.enabled());
    EXPECT_TRUE(appendWritten(audit, {.actor = "admin", .action = "rule.add"}));
  }
  // Nothing named "-" appears where the process runs either.
  EXPECT_FALSE(fs::exists("-"));
}

// Lines handed to the replica, as the console would read them back.
struct KeptLines : AuditReplica {
  std::vector<std::string> lines;
  void append(std::string line, Time) override { lines.push_back(std::move(line)); }
  boost::asio::awaitable<Result<std::vector<std::string>>> newest(size_t) override {
    co_return lines;
  }
};

TEST(AuditLog, EveryLineButAnotherInstancesReloadGoesToTheReplicaFileOrNot) {
  TempDir dir;
  for (const std::string& path : {std::string("-"), dir.file("audit.log")}) {
    KeptLines replica;
    AuditLog audit(path);
    audit.setReplica(&replica);
    EXPECT_TRUE(audit.append({.actor = "admin", .action = "rule.add", .proxy = "web"}));
    EXPECT_TRUE(audit.append({.actor = "etcd", .action = "policy.reload"}));
    EXPECT_TRUE(audit.append({.actor = "anonymous", .action = "signin.failed"}));
    ASSERT_EQ(replica.lines.size(), 2u) << path;
    EXPECT_NE(replica.lines[0].find(R"("actor":"admin","source":"","action":"rule.add")"),
              std::string::npos)
        << replica.lines[0];
    EXPECT_NE(replica.lines[1].find(R"("action":"signin.failed")"), std::string::npos);
    if (audit.enabled()) {
      runToEnd(audit.written());
      Result<std::vector<boost::json::value>> file = lastEntries(path, 10);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->size(), 3u);  // the file keeps them all
    }
  }
}

TEST(AuditFile, UnwritableFileIsLoggedOnceAMinute) {
  TempDir dir;
  auto now = std::chrono::steady_clock::time_point{};
  AuditFile audit(dir.file("missing/audit.log"), [&now] { return now; });
  const std::vector<std::string> logged = stderrOf(dir, [&] {
    EXPECT_FALSE(audit.write(lineOf("a")));
    now += std::chrono::seconds(59);
    EXPECT_FALSE(audit.write(lineOf("b")));
    now += std::chrono::seconds(1);
    EXPECT_FALSE(audit.write(lineOf("c")));
  });
  int count = 0;
  for (const std::string& line : logged) {
    if (line.find("audit line not written (the change itself is stored): open " +
                  dir.file("missing/audit.log") + ": no such file or directory") !=
        std::string::npos) {
      ++count;
    }
  }
  EXPECT_EQ(count, 2);
}

// Several threads append at once, as the io threads do, and the log goes
// without being waited for: every line is in the file, whole, and the lines
// of each thread in the order it appended them.
TEST(AuditLog, DrainedInOrderBeforeItGoes) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  constexpr int kThreads = 4, kLines = 300;
  {
    AuditLog audit(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&audit, t] {
        for (int i = 0; i < kLines; ++i) {
          audit.append(
              {.actor = "t" + std::to_string(t), .action = "ip.add", .proxy = std::to_string(i)});
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  const std::vector<std::string> lines = linesOf(path);
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    Result<boost::json::value> entry = json::parseFirst(line);
    ASSERT_TRUE(entry && entry->is_object()) << line;
    const int t = std::stoi(std::string(entry->at("actor").as_string()).substr(1));
    EXPECT_EQ(entry->at("proxy").as_string(), std::to_string(next[t]++)) << line;
  }
}

// The caller waits for its line without holding its thread, and goes on on
// its own executor (runToEnd's, on this thread).
TEST(AuditLog, WrittenResumesTheCallerOnItsOwnThread) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  AuditLog audit(path);
  const std::thread::id caller = std::this_thread::get_id();
  std::optional<bool> same_thread;
  size_t lines = 0;
  runToEnd([&]() -> boost::asio::awaitable<void> {
    audit.append({.actor = "admin", .action = "rule.add"});
    co_await audit.written();
    same_thread = std::this_thread::get_id() == caller;
    lines = linesOf(path).size();
  }());
  EXPECT_EQ(same_thread, true);
  EXPECT_EQ(lines, 1u);
}

// Lines beyond the bound are dropped, counted and logged once a minute; the
// ones queued are all written.
TEST(AuditLog, LinesBeyondTheBoundAreDroppedCountedAndLogged) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  boost::asio::io_context writer;  // drains only when run below
  const auto now = std::chrono::steady_clock::time_point{};
  AuditLog audit(
      path, [now] { return now; }, 3, writer.get_executor());
  std::vector<bool> queued;
  const std::vector<std::string> logged = stderrOf(dir, [&] {
    for (int i = 0; i < 5; ++i) {
      queued.push_back(audit.append({.actor = "admin", .action = "a" + std::to_string(i)}));
    }
  });
  EXPECT_EQ(queued, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(audit.dropped(), 2u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("audit line not written (the change itself is stored): 3 lines wait "
                           "for the disk already (1 dropped so far)"),
            std::string::npos)
      << logged[0];
  writer.run();
  const std::vector<std::string> lines = linesOf(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find(R"("action":"a2")"), std::string::npos);
}

}  // namespace
}  // namespace quaylock::audit
