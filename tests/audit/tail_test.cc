// Reading the newest lines of the audit file from its end.
#include "audit/tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audit/files.h"

namespace quaylock::audit {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ReadLastLines, FromTheEndNewestFirst) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  const std::string long_line(200'000, 'x');  // longer than a block read
  struct Case {
    const char* name;
    // Written byte for byte. The row with "b\r\n" expects "b", so a carriage return before the
    // newline is not part of the line.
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
    // The temporary stream closes at the end of this statement, so the content is on file before
    // it is read, and truncation removes the previous row's text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    Result<Tail> tail = readLastLines(path, c.limit);
    ASSERT_TRUE(tail) << tail.error().message;
    EXPECT_EQ(tail->lines, c.want);
  }
  // A file that does not exist is no error: it reads as a log without lines.
  Result<Tail> missing = readLastLines(dir.file("none"), 3);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->lines.empty());
}

TEST(ReadLastLines, ReadsOnlyTheEndOfALargeFile) {
  TempDir dir;
  const std::string path = dir.file("audit.log");
  {
    // The stream lives in a scope of its own, so everything is flushed before the size is taken.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 200'000; ++i) {
      out << R"({"time":"2024-05-01T08:00:00.000Z","actor":"admin","n":)" << i << "}\n";
    }
  }
  // Each line takes 58 to 63 bytes, about 12.5 million in all, so the 128 KiB allowed below is
  // roughly one percent of the file.
  ASSERT_GT(fs::file_size(path), 10'000'000u);
  Result<Tail> tail = readLastLines(path, 3);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->lines.size(), 3u);
  // Newest first: index 0 holds the last number written and index 2 the one two lines earlier.
  EXPECT_NE(tail->lines[0].find(R"("n":199999})"), std::string::npos);
  EXPECT_NE(tail->lines[2].find(R"("n":199997})"), std::string::npos);
  EXPECT_LE(tail->bytes_read, 128u * 1024);

  // Entries: lines that are not JSON objects (a hand edit, a cut-off line)
  // are passed over.
  std::ofstream(path, std::ios::app) << "[1,2]\nnot json\n";
  // The limit counts lines, not entries. The last three are "not json", "[1,2]" and number 199999,
  // so one entry is left and no older line is fetched to make up for the others.
  Result<std::vector<boost::json::value>> entries = lastEntries(path, 3);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].at("n").as_int64(), 199999);
}

}  // namespace
}  // namespace quaylock::audit
