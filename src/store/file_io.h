// Whole-file reads and crash-safe whole-file replacement.
#ifndef QUAYLOCK_STORE_FILE_IO_H_
#define QUAYLOCK_STORE_FILE_IO_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quaylock::store {

struct FileRead {
  bool missing = false;  // the file does not exist (no error then)
  std::string bytes;
};

// The directory part of a path, cleaned lexically; "." when there is none.
std::string dirOf(std::string_view path);

// `dir` and `name` joined and cleaned lexically: "./data" and "x.json" give
// "data/x.json".
std::string joinPath(std::string_view dir, std::string_view name);

// Reads the whole file. Errors read like "open <path>: permission denied" or
// "read <path>: is a directory".
Result<FileRead> readWholeFile(const std::string& path);

// Replaces the file's content so that a crash at any moment leaves either
// the old or the new content: the bytes go to a temporary file beside the
// target, which is flushed to disk and renamed over the target, and the
// directory is flushed too. A symbolic link is followed and what it points
// to is replaced. A new file gets mode 0600 (it may hold tokens); an
// existing one keeps its mode and owner. Errors name the target path:
// "open /no/such/dir/x.json: no such file or directory".
Status replaceFile(const std::string& path, std::string_view bytes);

// Keeps a copy of a file that could not be used as `<path>.bad-<UTC time>`
// (20261215T073000Z). When `bytes` (the content read) is given the copy is
// written from it, unless an earlier copy with the same content exists, in
// which case that copy's path is answered; otherwise the file is moved
// aside. Answers the path of the copy.
Result<std::string> setAside(const std::string& path, const std::string* bytes);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_FILE_IO_H_
