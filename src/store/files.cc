#include "store/files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "store/codec.h"
#include "store/file_io.h"

namespace quaylock::store {
namespace {

std::string dataDir() {
  const char* dir = std::getenv("DATA_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

// The directory of the running executable, or "" when it cannot be found.
std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string_view exe(buf, static_cast<size_t>(n));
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

// One lock per file: held from taking the copy to the end of the write.
std::mutex& policySaveMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& settingsSaveMutex() {
  static std::mutex mu;
  return mu;
}

// Keeps a file that exists but could not be used, with a log line.
void keepBadFile(std::string_view what, const std::string& path, const std::string* bytes) {
  if (bytes == nullptr) {
    // Only a regular file can be lost to a save; a directory in its place
    // makes every save fail instead.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  }
  auto copy = setAside(path, bytes);
  if (copy) {
    log::line(std::string(bytes == nullptr ? "moved" : "copied") + " unreadable " +
              std::string(what) + " to " + *copy);
  } else {
    log::line("could not keep a copy of unreadable " + std::string(what) + " " + path + ": " +
              copy.error().message);
  }
}

}  // namespace

std::string dataPath() {
  if (std::string dir = dataDir(); !dir.empty()) return joinPath(dir, kPolicyFileName);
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

std::string settingsPath() {
  if (std::string dir = dataDir(); !dir.empty()) return joinPath(dir, kSettingsFileName);
  return joinPath(dirOf(dataPath()), kSettingsFileName);
}

void loadSettings(Store& store) {
  const std::string path = settingsPath();
  Settings loaded;
  auto read = readWholeFile(path);
  if (!read) {
    keepBadFile("settings file", path, nullptr);
  } else if (!read->missing) {
    auto decoded = decodeSettingsFile(read->bytes);
    if (decoded) {
      loaded = std::move(*decoded);
    } else {
      keepBadFile("settings file", path, &read->bytes);
    }
  }
  store.replaceSettings(std::move(loaded));
}

void loadAll(Store& store) {
  loadSettings(store);
  const std::string path = dataPath();
  RuleMap loaded;
  auto read = readWholeFile(path);
  if (!read) {
    log::line("read " + path + ": " + read.error().message);
    keepBadFile("policy file", path, nullptr);
  } else if (!read->missing) {
    auto decoded = decodePolicyFile(read->bytes);
    if (decoded) {
      loaded = std::move(*decoded);
    } else {
      log::line("parse " + path + ": " + decoded.error().message);
      keepBadFile("policy file", path, &read->bytes);
    }
  }
  store.replaceRules(std::move(loaded));
}

Status saveData(const Store& store) {
  std::lock_guard save_lock(policySaveMutex());
  return replaceFile(dataPath(), encodePolicyFile(*store.snapshot()));
}

Status saveSettings(const Store& store) {
  std::lock_guard save_lock(settingsSaveMutex());
  return replaceFile(settingsPath(), encodeSettingsFile(store.snapshot()->settings().settings()));
}

}  // namespace quaylock::store
