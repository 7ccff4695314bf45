// Where the policy and settings files lie, and the store's documents kept
// in them.
#ifndef QUAYLOCK_STORE_FILES_H_
#define QUAYLOCK_STORE_FILES_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/document.h"
#include "store/file_io.h"

namespace quaylock::store {

inline constexpr std::string_view kPolicyFileName = "proxy_ip_whitelist.json";
inline constexpr std::string_view kSettingsFileName = "ip_whitelist_settings.json";

// The policy file's path: in `data_dir` (DATA_DIR) when it is not empty;
// otherwise beside the executable if the file is there, else in the working
// directory if it is there, else beside the executable (where the first
// save creates it), else in the working directory. Worked out once at start
// by the service.
std::string dataPath(std::string_view data_dir);

// The settings file's path: in `data_dir` when it is not empty, otherwise
// beside the policy file.
std::string settingsPath(std::string_view data_dir);

// Makes the directory that holds `policy_path` ready before the files are
// loaded: creates it (mode 0700) when it does not exist, fails with one
// line's worth of reason unless it is a directory the service may write
// in, and removes the temporary files that a save cut off by a crash left
// beside either file.
Status prepareDataDir(const std::string& policy_path, const std::string& settings_path);

// A document kept in one file (links followed). A read tells the file's
// version by its identity (FileId), so a hand edit is noticed without
// reading the file; a write replaces the file atomically with mode 0600.
class FileDocument : public Document {
 public:
  // An `owner_only` file is written readable by its owner alone, whatever
  // the file before allowed (a line is logged once when that takes rights
  // away).
  explicit FileDocument(std::string path, bool owner_only = false)
      : path_(std::move(path)), owner_only_(owner_only) {}

  const std::string& name() const override { return path_; }
  Result<Read> read(bool always) override;
  StoreStatus write(std::string_view bytes) override;

 private:
  const std::string path_;
  const bool owner_only_;
  bool told_mode_ = false;    // the line about group and other rights was logged
  bool seen_ = false;         // a version was read or written
  std::optional<FileId> id_;  // that version; nullopt: the file was missing
  std::string stat_error_;    // or why its identity could not be told
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_FILES_H_
