#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/ascii.h"

namespace quaylock {
namespace {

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
    // A relative target names a place in the link's directory; an absolute
    // one replaces the path.
    path = (std::filesystem::path(dirOf(path)) / std::string_view(buf, static_cast<size_t>(n)))
               .string();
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

std::string tempOf(const std::string& target) { return target + ".tmp"; }

}  // namespace

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

std::string dirOf(std::string_view path) {
  std::string dir = std::filesystem::path(path).parent_path().lexically_normal().string();
  if (dir.empty()) return ".";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

FileId FileId::of(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileId::operator==(const FileId& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

Result<std::optional<FileId>> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileId>();
    return failOp("stat", path, errno);
  }
  return std::optional<FileId>(FileId::of(st));
}

Result<FileRead> readRegularFile(const std::string& path, FileId* id) {
  FileRead result;
  // Non-blocking, so that a pipe put in place of the file cannot hang us.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    // A directory of the path that is gone or is a file: no file either.
    if (errno == ENOENT || errno == ENOTDIR) {
      result.missing = true;
      return result;
    }
    return failOp("read", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failOp("read", path, errno);
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  *id = FileId::of(st);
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

Result<FileId> replaceFile(const std::string& path, std::string_view bytes, bool owner_only) {
  auto target = followLinks(path);
  if (!target) return std::unexpected(target.error());
  const std::string temp = tempOf(*target);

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
    const mode_t mode = existing.st_mode & (owner_only ? 07700 : 07777);
    [[maybe_unused]] int mode_kept = ::fchmod(fd.get(), mode);
  }
  if (auto s = writeAll(fd.get(), bytes, *target); !s) {
    cleanup();
    return std::unexpected(s.error());
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    cleanup();
    return failOp("sync", *target, err);
  }
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    int err = errno;
    cleanup();
    return failOp("rename", *target, err);
  }
  // Taken from the descriptor after the rename (which changes the file's
  // ctime): exactly the file written, even if another one took its place
  // meanwhile.
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) return failOp("stat", *target, errno);
  // The rename itself is durable only once the directory is on disk.
  std::string dir = dirOf(*target);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) return failOp("sync", dir, errno);
  return FileId::of(written);
}

Result<bool> removeLeftoverTemp(const std::string& path) {
  auto target = followLinks(path);
  if (!target) return std::unexpected(target.error());
  const std::string temp = tempOf(*target);
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return fail(temp + ": not a regular file");
  if (::unlink(temp.c_str()) != 0) return failOp("remove", temp, errno);
  return true;
}

}  // namespace quaylock
