/*
 * Finds the policy and settings files, readies their directory and keeps a document in a file.
 * Without a data directory, both paths depend on what exists on disk at the call. FileDocument
 * remembers the identity, or the stat error, of the version last read or written: read() uses it
 * to skip an unchanged file, write() to refuse replacing a version not yet read. A refused write
 * leaves that identity alone, so a read must come before the next try.
 */
#include "store/files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/log.h"

namespace quaylock::store {
namespace {

// The directory of the running executable, or "" when it cannot be found.
std::string executableDir() {
  char buf[PATH_MAX];
  // readlink() adds no terminating zero, so the text is bounded by n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string_view exe(buf, static_cast<size_t>(n));
  // Linux appends this to the link's target once the running binary has been unlinked, as an
  // upgrade may do.
  if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
  return dirOf(exe);
}

std::string workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string dataPath(std::string_view data_dir) {
  if (!data_dir.empty()) return joinPath(data_dir, kPolicyFileName);
  std::string exe_dir = executableDir();
  if (!exe_dir.empty()) {
    std::string beside = joinPath(exe_dir, kPolicyFileName);
    if (exists(beside)) return beside;
  }
  std::string cwd = workingDir();
  std::string in_cwd = cwd.empty() ? std::string(kPolicyFileName) : joinPath(cwd, kPolicyFileName);
  if (exists(in_cwd)) return in_cwd;
  if (!exe_dir.empty()) return joinPath(exe_dir, kPolicyFileName);
  return in_cwd;
}

std::string settingsPath(std::string_view data_dir) {
  if (!data_dir.empty()) return joinPath(data_dir, kSettingsFileName);
  return joinPath(dirOf(dataPath(data_dir)), kSettingsFileName);
}

Status prepareDataDir(const std::string& policy_path, const std::string& settings_path) {
  const std::string dir = dirOf(policy_path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail("data directory " + dir + ": " + errnoText(errno));
    std::error_code ec;
    // Each directory made here is the service's own: nobody else's business.
    const mode_t old_mask = ::umask(077);
    std::filesystem::create_directories(dir, ec);
    ::umask(old_mask);
    if (ec) return fail("data directory " + dir + ": cannot create it: " + ec.message());
    // The failed stat() above gave no mode; the type check below needs the new directory's.
    if (::stat(dir.c_str(), &st) != 0)
      return fail("data directory " + dir + ": " + errnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("data directory " + dir + ": not a directory");
  // Creating and renaming entries in a directory takes both rights.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return fail("data directory " + dir + ": not writable: " + errnoText(errno));
  }
  for (const std::string& path : {policy_path, settings_path}) {
    auto removed = removeLeftoverTemp(path);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) log::line("removed the temporary file of an interrupted save beside " + path);
  }
  return {};
}

Result<Document::Read> FileDocument::read(bool always) {
  auto now = identityOf(path_);
  // A file that cannot even be looked at is reported once, until that changes.
  if (!always && seen_ &&
      (now ? *now == id_ && stat_error_.empty() : now.error().message == stat_error_)) {
    return Read{.changed = false};
  }
  seen_ = true;
  stat_error_ = now ? std::string() : now.error().message;
  Read out;
  FileId id;
  auto read = readRegularFile(path_, &id);
  if (!read) {
    // Reported once: until the file changes, it is the version seen.
    id_ = now ? *now : std::nullopt;
    return std::unexpected(read.error());
  }
  out.missing = read->missing;
  // Takes the identity the read itself reported, not the earlier one, as the file may have been
  // replaced between the two.
  id_ = out.missing ? std::nullopt : std::optional<FileId>(id);
  out.bytes = std::move(read->bytes);
  return out;
}

StoreStatus FileDocument::write(std::string_view bytes) {
  // Never over a version it has not read: a hand edit (or another writer)
  // since then is read first, and the change made again on it.
  if (seen_) {
    auto now = identityOf(path_);
    // A file that appeared where none was seen conflicts too, since id_ is then nullopt.
    if (now && *now != id_) {
      return storeFail(StoreErrorKind::kConflict, path_ + " was changed since it was read");
    }
  }
  if (owner_only_ && !told_mode_) {
    struct stat st {};
    // Mode 0644 & 077 leaves 044, so the line is logged; 0600 leaves 0 and told_mode_ stays unset.
    if (::stat(path_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      told_mode_ = true;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      log::line(path_ + " was readable by others (mode " + mode +
                "); it holds tokens, so it is saved readable by its owner only");
    }
  }
  auto written = replaceFile(path_, bytes, owner_only_);
  if (!written) return storeFail(StoreErrorKind::kIo, std::move(written.error().message));
  seen_ = true;
  stat_error_.clear();
  // The service's own save becomes the version seen, so the next read(false) reports no change
  // unless the file is altered again.
  id_ = *written;
  return {};
}

}  // namespace quaylock::store
