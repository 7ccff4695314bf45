// A fresh directory for one test, removed afterwards, and whole-file helpers.
#ifndef QUAYLOCK_TESTS_ACCOUNTS_TEMP_DIR_H_
#define QUAYLOCK_TESTS_ACCOUNTS_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quaylock::accounts {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "accounts-XXXXXX").string();
    // mkdtemp replaces the six X's inside pattern's own buffer and returns a pointer into it. That
    // is why pattern is a named, writable string, and why path_ takes its own copy of the text
    // before pattern is destroyed.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Two objects holding one path would both remove it, and the first to go would take the
  // directory from the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_TESTS_ACCOUNTS_TEMP_DIR_H_
