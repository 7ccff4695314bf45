// What the users file and the keys file have in common: a file read whole
// and parsed, and reloaded when it changes, with the last good version kept
// in force while a bad one is on disk.
#ifndef QUAYLOCK_ACCOUNTS_KEPT_FILE_H_
#define QUAYLOCK_ACCOUNTS_KEPT_FILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file_replace.h"
#include "base/log.h"

namespace quaylock::accounts {

// The file at `path` through `parse` into `value` of a Read (UsersRead,
// KeysRead), with its version and whether it is missing. Errors name the
// file: "read <path>: …", "parse <path>: …".
template <class Read, class T>
Result<Read> readParsedFile(const std::string& path, T Read::*value,
                            Result<T> (*parse)(std::string_view)) {
  Read out;
  Result<FileRead> read = readRegularFile(path, &out.id);
  if (!read) return std::unexpected(read.error());
  if (read->missing) {
    out.missing = true;
    return out;
  }
  Result<T> parsed = parse(read->bytes);
  if (!parsed) return fail("parse " + path + ": " + parsed.error().message);
  out.*value = std::move(*parsed);
  return out;
}

// The version of a file last read, and why it could not be used.
struct KeptVersion {
  std::optional<FileId> id;  // nullopt: missing
  std::string error;         // empty: it was used
};

// Reads the file at `path` with `read` (a UsersRead or KeysRead reader)
// when its identity changed since `kept`, or with `always` in any case,
// and notes the version in `kept`. nullopt when the file did not change or
// could not be used; that is logged as "not reloaded, the last good <what>
// stay in force: …", once per version of the file, not at every check.
template <class Read>
std::optional<Read> readChanged(const std::string& path, bool always, std::string_view what,
                                KeptVersion& kept, Result<Read> (*read)(const std::string&)) {
  Result<std::optional<FileId>> now = identityOf(path);
  if (!always && now && *now == kept.id) return std::nullopt;
  Result<Read> got = read(path);
  if (!got) {
    const std::optional<FileId> seen = now ? *now : std::nullopt;
    if (always || seen != kept.id || got.error().message != kept.error) {
      log::line("not reloaded, the last good " + std::string(what) +
                " stay in force: " + got.error().message);
    }
    kept.id = seen;
    kept.error = got.error().message;
    return std::nullopt;
  }
  kept.id = got->missing ? std::nullopt : std::optional<FileId>(got->id);
  kept.error.clear();
  return std::move(*got);
}

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_KEPT_FILE_H_
