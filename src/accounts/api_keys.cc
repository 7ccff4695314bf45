/*
 * Makes, looks up, reads and writes API keys, which are kept as the SHA-256 of their secret and
 * not as the secret itself. Reading runs from readKeysFile() through parseKeysFile() to
 * parseKeyValue(), which holds the rules for one entry and also serves parseKey(). Writing runs
 * back through encodeKeysFile() and writeKey(), which leaves out fields that parseKeyValue() does
 * not need. A presented secret is matched by passing it through keyHash() and then
 * findKeyByHash().
 */
#include "accounts/api_keys.h"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/json/value.hpp>

#include "accounts/kept_file.h"
#include "base/hex.h"
#include "base/quote.h"
#include "base/random.h"
#include "json/read.h"
#include "json/write.h"

namespace quaylock::accounts {
namespace {

// True for an empty text too, so the caller checks the length itself.
bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<Time> readTime(const std::string& text, std::string_view field) {
  // An empty text gives a default Time instead of an error: writeKey() omits a zero last_used, and
  // such an entry has to read back.
  if (text.empty()) return Time{};
  Result<Time> t = parseRFC3339(text);
  if (!t) return fail(std::string(field) + ": " + t.error().message);
  return t;
}

// `label` is the entry's position, such as "#2", because the name may be the very field that is
// missing or wrong.
Result<ApiKey> parseKeyValue(const boost::json::value& value, const std::string& label) {
  const auto failure = [&label](std::string_view field, const std::string& reason) {
    return fail("key " + label + ": " + std::string(field) + ": " + reason);
  };
  if (!value.is_object()) return fail("key " + label + ": not an object");
  ApiKey key;
  std::string role, created, last_used;
  json::ObjectReader r(value.get_object());
  r.readString("name", &key.name);
  r.readString("sha256", &key.sha256);
  r.readString("role", &role);
  r.readStringArray("proxies", &key.proxies);
  r.readBool("readOnly", &key.read_only);
  r.readString("created", &created);
  r.readString("lastUsed", &last_used);
  // The reader is asked once for the outcome of all the reads above, before any of the values is
  // judged.
  if (Status read = r.status(); !read) return fail("key " + label + ": " + read.error().message);
  if (Status name = validateName(key.name); !name) return failure("name", name.error().message);
  // Upper-case digits are refused because findKeyByHash() compares text exactly and keyHash()
  // writes lower case.
  if (key.sha256.size() != 64 || !isLowerHex(key.sha256)) {
    return failure("sha256", "not 64 lower-case hex digits");
  }
  if (role == "admin") {
    key.role = Role::kAdmin;
    if (!key.proxies.empty()) return failure("proxies", "an admin key takes none");
  } else if (role == "owner") {
    key.role = Role::kOwner;
    // Sorting puts equal names side by side, so the loop need only compare neighbours: b, a, b
    // becomes a, b, b and fails at i = 2.
    std::sort(key.proxies.begin(), key.proxies.end());
    if (key.proxies.empty()) return failure("proxies", "an owner key needs at least one");
    for (size_t i = 0; i < key.proxies.size(); ++i) {
      if (key.proxies[i].empty()) return failure("proxies", "an empty proxy name");
      if (i > 0 && key.proxies[i] == key.proxies[i - 1]) {
        return failure("proxies", quote(key.proxies[i]) + " is listed twice");
      }
    }
  } else {
    // An absent role ends here as well, since `role` is then still empty.
    return failure("role", quote(role) + " is neither admin nor owner");
  }
  Result<Time> made = readTime(created, "created");
  if (!made) return failure("created", made.error().message);
  key.created = *made;
  Result<Time> used = readTime(last_used, "lastUsed");
  if (!used) return failure("lastUsed", used.error().message);
  key.last_used = *used;
  return key;
}

void writeKey(json::Writer& w, const ApiKey& key) {
  w.beginObject();
  w.key("name").string(key.name);
  w.key("sha256").string(key.sha256);
  w.key("role").string(roleName(key.role));
  if (key.role == Role::kOwner) {
    w.key("proxies").beginArray();
    for (const std::string& p : key.proxies) w.string(p);
    w.endArray();
  }
  if (key.read_only) w.key("readOnly").boolean(true);
  w.key("created").string(formatRFC3339Seconds(key.created));
  if (!key.last_used.isZero()) w.key("lastUsed").string(formatRFC3339Seconds(key.last_used));
  w.endObject();
}

}  // namespace

// The result is the only copy of the secret, as an ApiKey has room for its hash alone; nullopt
// means that no random digits could be had.
std::optional<std::string> newKeySecret() {
  std::optional<std::string> hex = randomHex(32);
  if (!hex) return std::nullopt;
  return std::string(kKeyPrefix) + *hex;
}

// Hashes the text exactly as given, so a secret from newKeySecret() must be passed with its
// prefix. The 32-byte digest becomes the 64 digits that parseKeyValue() demands.
std::string keyHash(std::string_view secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  return hexLower(digest, sizeof digest);
}

const ApiKey* findKeyByHash(const KeyList& list, std::string_view sha256) {
  for (const ApiKey& key : list) {
    if (key.sha256 == sha256) return &key;
  }
  return nullptr;
}

// A linear search that does not rely on order: parseKeysFile() calls it on a list it has not
// sorted yet.
const ApiKey* findKey(const KeyList& list, std::string_view name) {
  for (const ApiKey& key : list) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

// Use the outputs only on success: "owner:a,,b" fails at the empty second name, with the role
// already set to owner and "a" already in `proxies`.
Status parseRoleSpec(std::string_view text, Role* role, std::vector<std::string>* proxies) {
  proxies->clear();
  if (text == "admin") {
    *role = Role::kAdmin;
    return {};
  }
  if (!text.starts_with("owner:")) return fail(quote(text) + ": admin or owner:PROXY[,PROXY...]");
  *role = Role::kOwner;
  // Six is the length of "owner:".
  std::string_view list = text.substr(6);
  while (true) {
    const size_t comma = list.find(',');
    // Without a further comma the count is npos and the rest of the list is taken. A trailing
    // comma, as in "owner:a,", leaves an empty rest, which the next round refuses.
    const std::string_view proxy = list.substr(0, comma);
    if (proxy.empty()) return fail("owner: needs proxy names: owner:PROXY[,PROXY...]");
    proxies->emplace_back(proxy);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // std::unique drops only adjacent repeats, hence the sort: "owner:b,a,b" gives a, b. Repeats are
  // merged here, whereas parseKeyValue() refuses them.
  std::sort(proxies->begin(), proxies->end());
  proxies->erase(std::unique(proxies->begin(), proxies->end()), proxies->end());
  return {};
}

std::string encodeKey(const ApiKey& key) {
  json::Writer w;
  writeKey(w, key);
  return w.take();
}

Result<ApiKey> parseKey(std::string_view text) {
  Result<boost::json::value> doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  return parseKeyValue(*doc, "#1");
}

Result<KeyList> parseKeysFile(std::string_view text) {
  Result<boost::json::value> doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  KeyList keys;
  // A null document, like a missing or null "keys" below, means no keys; any other wrong type is
  // an error.
  if (doc->is_null()) return keys;
  if (!doc->is_object()) return fail("not an object");
  const boost::json::value* list = json::ObjectReader(doc->get_object()).find("keys");
  if (list == nullptr || list->is_null()) return keys;
  if (!list->is_array()) return fail("keys: not a list");
  size_t position = 0;
  for (const boost::json::value& item : list->get_array()) {
    // Appended, not "#" + to_string(): GCC 12 at -O3 warns falsely on that.
    std::string label = "#";
    label += std::to_string(++position);
    Result<ApiKey> key = parseKeyValue(item, label);
    if (!key) return std::unexpected(key.error());
    // Only the keys before this one are searched, so the later of two equal names is the one that
    // fails. A single bad entry fails the whole file.
    if (findKey(keys, key->name) != nullptr) {
      return fail("key " + quote(key->name) + ": name: given twice");
    }
    keys.push_back(std::move(*key));
  }
  std::sort(keys.begin(), keys.end(),
            [](const ApiKey& a, const ApiKey& b) { return a.name < b.name; });
  return keys;
}

std::string encodeKeysFile(const KeyList& keys) {
  // Sorts a copy, leaving the caller's list in its order, so that the text does not depend on the
  // order in which keys were added.
  KeyList sorted = keys;
  std::sort(sorted.begin(), sorted.end(),
            [](const ApiKey& a, const ApiKey& b) { return a.name < b.name; });
  json::Writer w(json::Writer::Style::kIndented);
  w.beginObject().key("keys").beginArray();
  for (const ApiKey& key : sorted) writeKey(w, key);
  w.endArray().endObject();
  std::string text = w.take();
  text += '\n';
  return text;
}

Result<KeysRead> readKeysFile(const std::string& path) {
  return readParsedFile(path, &KeysRead::keys, parseKeysFile);
}

// Replaces the whole content, so `keys` must hold every key to be kept, not just a changed one.
Result<FileId> writeKeysFile(const std::string& path, const KeyList& keys) {
  return replaceFile(path, encodeKeysFile(keys), /*owner_only=*/true);
}

}  // namespace quaylock::accounts
