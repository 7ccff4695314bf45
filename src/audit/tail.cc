#include "audit/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "audit/line.h"
#include "store/file_io.h"

namespace quaylock::audit {
namespace {

// Blocks read from the end of the audit file.
constexpr size_t kTailBlock = 64 * 1024;

}  // namespace

Result<Tail> readLastLines(const std::string& path, size_t limit) {
  Tail tail;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return tail;
    return fail("open " + path + ": " + store::errnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("stat " + path + ": " + store::errnoText(err));
  }
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) tail.lines.emplace_back(line);
  };
  // The bytes from `start` on that are not yet cut into lines: the end of
  // the line the blocks read so far begin in the middle of.
  std::string pending;
  off_t start = st.st_size;
  std::string error;
  while (tail.lines.size() < limit && start > 0) {
    const size_t block = static_cast<size_t>(std::min<off_t>(start, kTailBlock));
    start -= static_cast<off_t>(block);
    std::string chunk(block, '\0');
    for (size_t got = 0; got < block;) {
      const ssize_t r = ::pread(fd, chunk.data() + got, block - got, start + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        error = "read " + path + ": " + store::errnoText(r < 0 ? errno : EIO);
        break;
      }
      got += static_cast<size_t>(r);
    }
    if (!error.empty()) break;
    tail.bytes_read += block;
    pending.insert(0, chunk);
    // What follows a newline is a whole line.
    for (size_t nl; tail.lines.size() < limit && (nl = pending.rfind('\n')) != std::string::npos;) {
      take_line(std::string_view(pending).substr(nl + 1));
      pending.resize(nl);
    }
  }
  // The file's first line has no newline before it.
  if (error.empty() && start == 0 && tail.lines.size() < limit) take_line(pending);
  ::close(fd);
  if (!error.empty()) return fail(error);
  return tail;
}

Result<std::vector<boost::json::value>> lastEntries(const std::string& path, size_t limit) {
  Result<Tail> tail = readLastLines(path, limit);
  if (!tail) return std::unexpected(tail.error());
  return entriesOf(tail->lines);
}

}  // namespace quaylock::audit
