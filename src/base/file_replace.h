// Whole-file reads and crash-safe whole-file replacement: the files of the
// store and the users file alike.
#ifndef QUAYLOCK_BASE_FILE_REPLACE_H_
#define QUAYLOCK_BASE_FILE_REPLACE_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quaylock {

struct FileRead {
  bool missing = false;  // the file does not exist (no error then)
  std::string bytes;
};

// Which version of a file is there: a file replaced or edited in any way,
// its mode or owner changed too, has another identity.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileId of(const struct stat& st);
  bool operator==(const FileId& other) const;
};

// The identity of the file at `path` (links followed), nullopt when it does
// not exist (also when a directory of the path is missing or is a file). Errors read like "stat
// <path>: permission denied".
Result<std::optional<FileId>> identityOf(const std::string& path);

// The system's message for an error number, starting lower-case as the
// service's messages do: "no such file or directory".
std::string errnoText(int err);

// The directory part of a path, cleaned lexically; "." when there is none.
std::string dirOf(std::string_view path);

// Reads the whole of a regular file (links followed) and tells its identity;
// anything else, a directory or a pipe, fails with "read <path>: not a
// regular file" without blocking. Missing as identityOf() says.
Result<FileRead> readRegularFile(const std::string& path, FileId* id);

// Replaces the file's content so that a crash at any moment leaves either
// the old or the new content: the bytes go to a temporary file beside the
// target (<target>.tmp), which is flushed to disk and renamed over the
// target, and the directory is flushed too. A symbolic link is followed and
// what it points to is replaced. A new file gets mode 0600 (it may hold
// tokens); an existing one keeps its mode and owner. Answers the identity
// of the file written. Errors name the target path:
// "open /no/such/dir/x.json: no such file or directory".
// With `owner_only`, group and others lose every right the old file gave
// them (the file holds secrets).
Result<FileId> replaceFile(const std::string& path, std::string_view bytes,
                           bool owner_only = false);

// Removes the temporary file that a replaceFile() cut off by a crash left
// beside `path`. Answers whether there was one.
Result<bool> removeLeftoverTemp(const std::string& path);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_FILE_REPLACE_H_
