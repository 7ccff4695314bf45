// API keys: what a script sends as "Authorization: Bearer <secret>" to the
// console's API. A key has a name, a role like an account's, and may be
// held to reading; its secret ("ql_" and 64 hex digits from 32 random
// bytes) is shown once when it is made and kept only as its SHA-256.
//
// The keys file (api_keys.json beside the rules files in DATA_DIR), kept by
// the console and by `quaylock key`:
//
//   {
//     "keys": [
//       {
//         "name": "deploy",
//         "sha256": "<64 hex digits>",
//         "role": "owner",
//         "proxies": ["web"],
//         "readOnly": true,
//         "created": "2027-01-03T15:00:00Z",
//         "lastUsed": "2027-01-03T16:00:00Z"
//       }
//     ]
//   }
//
// "proxies" for an owner only, "readOnly" and "lastUsed" when they hold.
#ifndef QUAYLOCK_ACCOUNTS_API_KEYS_H_
#define QUAYLOCK_ACCOUNTS_API_KEYS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/users_file.h"
#include "base/error.h"
#include "base/file_replace.h"
#include "base/time.h"

namespace quaylock::accounts {

inline constexpr std::string_view kKeyPrefix = "ql_";
inline constexpr std::string_view kKeysFileName = "api_keys.json";

struct ApiKey {
  std::string name;    // as an account's name
  std::string sha256;  // of the secret, 64 lower-case hex digits
  Role role = Role::kAdmin;
  std::vector<std::string> proxies;  // kOwner: at least one, sorted, no repeats
  bool read_only = false;
  Time created;
  Time last_used;  // zero: never

  bool operator==(const ApiKey&) const = default;
};

// Keys sorted by name.
using KeyList = std::vector<ApiKey>;
using KeysSnapshot = std::shared_ptr<const KeyList>;

// A new secret, or nullopt when the random source failed.
std::optional<std::string> newKeySecret();
// The SHA-256 of a secret, in lower-case hex.
std::string keyHash(std::string_view secret);

// The key of `list` whose secret has this hash, or null.
const ApiKey* findKeyByHash(const KeyList& list, std::string_view sha256);
const ApiKey* findKey(const KeyList& list, std::string_view name);

// "admin" or "owner:PROXY[,PROXY...]" (the --role of `quaylock key add` and
// `quaylock user add`) into `role` and `proxies` (sorted).
Status parseRoleSpec(std::string_view text, Role* role, std::vector<std::string>* proxies);

// One key's record, as the file and etcd keep it (compact JSON).
std::string encodeKey(const ApiKey& key);
Result<ApiKey> parseKey(std::string_view text);

Result<KeyList> parseKeysFile(std::string_view text);
// Keys by name, two-space indentation, a final newline.
std::string encodeKeysFile(const KeyList& keys);

struct KeysRead {
  bool missing = false;
  KeyList keys;
  FileId id;
};
// Errors name the file: "read <path>: …", "parse <path>: key …".
Result<KeysRead> readKeysFile(const std::string& path);
// Crash-safe, readable by its owner only.
Result<FileId> writeKeysFile(const std::string& path, const KeyList& keys);

}  // namespace quaylock::accounts

#endif  // QUAYLOCK_ACCOUNTS_API_KEYS_H_
