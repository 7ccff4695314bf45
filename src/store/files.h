// Where the policy and settings files lie, and loading and saving them.
#ifndef QUAYLOCK_STORE_FILES_H_
#define QUAYLOCK_STORE_FILES_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace quaylock::store {

inline constexpr std::string_view kPolicyFileName = "proxy_ip_whitelist.json";
inline constexpr std::string_view kSettingsFileName = "ip_whitelist_settings.json";

// The policy file's path, worked out afresh at each call: in DATA_DIR when
// it is set; otherwise beside the executable if the file is there, else in
// the working directory if it is there, else beside the executable (where
// the first save creates it), else in the working directory.
std::string dataPath();

// The settings file's path: in DATA_DIR when it is set, otherwise beside
// the policy file.
std::string settingsPath();

// Loads the settings file, then the policy file, replacing what the store
// holds, and migrates every rule. Never fails: a missing file means empty,
// an unreadable one is logged as "read <path>: <error>", a malformed one as
// "parse <path>: <error>" (the settings file logs neither), and a file that
// exists but cannot be used is first set aside as <path>.bad-<UTC time> so
// that the next save cannot destroy it.
void loadAll(Store& store);

// The settings part of loadAll.
void loadSettings(Store& store);

// Write the whole policy or settings file from the store's current
// snapshot; call them after the update() that made the change has
// returned. Saves of one file never overlap, and the snapshot taken last is
// the one written last, so the file ends holding the latest policy. The
// error text names the file.
Status saveData(const Store& store);
Status saveSettings(const Store& store);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_FILES_H_
