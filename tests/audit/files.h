// A temporary directory and the lines of a file, for the tests of the audit
// file.
#ifndef QUAYLOCK_TESTS_AUDIT_FILES_H_
#define QUAYLOCK_TESTS_AUDIT_FILES_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quaylock::audit::test {

// Owns a directory of its own and deletes it with all its content at the end, so files in it must
// be read before then.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quaylock-audit-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final newline adds no empty line, but empty lines in between are kept.
inline std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readAll(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace quaylock::audit::test

#endif  // QUAYLOCK_TESTS_AUDIT_FILES_H_
