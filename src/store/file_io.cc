#include "store/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace quaylock::store {
namespace {

// The system's message for an error number, starting lower-case as the
// service's messages do.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::unexpected<Error> failOp(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(err);
  return fail(std::move(msg));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, answering the error number of the close (0 on success).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Follows symbolic links at the last component of `path`, also when the
// final target does not exist yet.
Result<std::string> followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return failOp("readlink", path, errno);
    std::string target(buf, static_cast<size_t>(n));
    path = target.starts_with('/') ? target : dirOf(path) + "/" + target;
  }
  return failOp("open", path, ELOOP);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failOp("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(buf, n);
}

// An earlier copy of `path` set aside with exactly this content, or "".
std::string earlierCopy(const std::string& path, const std::string& bytes) {
  std::string dir = dirOf(path);
  std::string prefix =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1) + ".bad-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string candidate = dir + "/" + std::string(name);
    auto read = readWholeFile(candidate);
    if (read && !read->missing && read->bytes == bytes) {
      found = candidate;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string dirOf(std::string_view path) {
  std::string dir = std::filesystem::path(path).parent_path().lexically_normal().string();
  if (dir.empty()) return ".";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

Result<FileRead> readWholeFile(const std::string& path) {
  FileRead result;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      result.missing = true;
      return result;
    }
    return failOp("open", path, errno);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failOp("read", path, errno);
    }
    if (n == 0) break;
    result.bytes.append(buf, static_cast<size_t>(n));
  }
  return result;
}

Status replaceFile(const std::string& path, std::string_view bytes) {
  auto target = followLinks(path);
  if (!target) return std::unexpected(target.error());
  const std::string temp = *target + ".tmp";

  struct stat existing {};
  bool exists = ::stat(target->c_str(), &existing) == 0;

  // A temporary left behind by a crash is replaced; O_EXCL never follows a
  // link planted under that name.
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failOp("open", *target, errno);
  auto cleanup = [&] { ::unlink(temp.c_str()); };

  if (exists) {
    // Keep who may read the file as it was; a failure here is not worth
    // refusing the save for.
    [[maybe_unused]] int owner_kept = ::fchown(fd.get(), existing.st_uid, existing.st_gid);
    [[maybe_unused]] int mode_kept = ::fchmod(fd.get(), existing.st_mode & 07777);
  }
  if (auto s = writeAll(fd.get(), bytes, *target); !s) {
    cleanup();
    return s;
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    cleanup();
    return failOp("sync", *target, err);
  }
  if (int err = fd.close(); err != 0) {
    cleanup();
    return failOp("close", *target, err);
  }
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    int err = errno;
    cleanup();
    return failOp("rename", *target, err);
  }
  // The rename itself is durable only once the directory is on disk.
  std::string dir = dirOf(*target);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) return failOp("sync", dir, errno);
  return {};
}

Result<std::string> setAside(const std::string& path, const std::string* bytes) {
  if (bytes == nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failOp("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  } else {
    if (std::string earlier = earlierCopy(path, *bytes); !earlier.empty()) return earlier;
  }
  const std::string base = path + ".bad-" + utcStamp();
  for (int n = 1; n < 100; ++n) {
    std::string copy = n == 1 ? base : base + "-" + std::to_string(n);
    if (bytes == nullptr) {
      // Nothing could be read: move the file itself out of harm's way, but
      // never over an earlier copy.
      if (::access(copy.c_str(), F_OK) == 0) continue;
      if (::rename(path.c_str(), copy.c_str()) != 0) return failOp("rename", path, errno);
      return copy;
    }
    Fd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return failOp("open", copy, errno);
    }
    if (auto s = writeAll(fd.get(), *bytes, copy); !s) return std::unexpected(s.error());
    if (::fsync(fd.get()) != 0) return failOp("sync", copy, errno);
    return copy;
  }
  return failOp("open", base, EEXIST);
}

}  // namespace quaylock::store
