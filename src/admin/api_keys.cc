/*
 * Keeps the API keys, turns a bearer secret into a caller, and answers the listing, adding and
 * revoking of keys. Readers take an immutable list from slot_. A change goes through editFile,
 * which reads the file again under mu_, applies the edit, writes the result and only then
 * publishes it. A matched key is reported to KeyBook::used, which thins out the reports before
 * writeUse posts the write to the blocking pool. The handlers know only the KeyBook interface and
 * record a change for the audit once it has been stored.
 */
#include "admin/api_keys.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "admin/api_reply.h"
#include "admin/console_changes.h"
#include "admin/gate.h"
#include "admin/rights.h"
#include "audit/appender.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/utf8.h"
#include "json/texts.h"
#include "json/write.h"
#include "reply/send.h"

namespace quaylock::admin {
namespace {

std::string counted(size_t n) { return std::to_string(n) + (n == 1 ? " key" : " keys"); }

// A key as the listing and the audit trail show it: never its hash.
boost::json::object keyView(const accounts::ApiKey& key) {
  boost::json::object o;
  o["name"] = key.name;
  o["role"] = std::string(accounts::roleName(key.role));
  // Only an owner key is bound to proxies. An admin key's view leaves the member out, since an
  // empty list could be read as access to nothing.
  if (key.role == accounts::Role::kOwner) {
    boost::json::array proxies;
    for (const std::string& p : key.proxies) proxies.emplace_back(p);
    o["proxies"] = std::move(proxies);
  }
  o["readOnly"] = key.read_only;
  return o;
}

void writeKeyView(json::Writer& w, const accounts::ApiKey& key) {
  w.beginObject();
  w.key("created").string(formatRFC3339Seconds(key.created));
  w.key("lastUsed");
  // A key that has not been used yet is listed with null, so the member is present either way.
  if (key.last_used.isZero()) {
    w.null();
  } else {
    w.string(formatRFC3339Seconds(key.last_used));
  }
  w.key("name").string(key.name);
  if (key.role == accounts::Role::kOwner) {
    w.key("proxies").beginArray();
    for (const std::string& p : key.proxies) w.string(p);
    w.endArray();
  }
  w.key("readOnly").boolean(key.read_only);
  w.key("role").string(accounts::roleName(key.role));
  w.endObject();
}

// An added key has only an "after" state. Any other action is recorded with "before" alone,
// because a revoked key leaves nothing behind to show.
void recordKeyChange(const Console& console, const http::Request& request,
                     const SessionInfo& caller, std::string_view action,
                     const accounts::ApiKey& key) {
  audit::AuditEntry entry{.actor = actorOf(caller),
                          .source = sourceOf(*console.store.snapshot(), request),
                          .action = std::string(action)};
  if (action == audit::action::kKeyAdd) {
    entry.after = keyView(key);
  } else {
    entry.before = keyView(key);
  }
  audit::recordChange(console.audit, entry);
}

}  // namespace

// Two checks hold back the writes. The first, against the caller's copy of the key, needs no lock;
// told_ covers the time until a new last use shows in that copy. With a last use of 1000, a
// request at 1030 stops at the first check. One at 1070 passes both and is noted in told_. Another
// at 1071 that still carries 1000 passes the first check but stops at the second, as 1 is less
// than 60.
void KeyBook::used(const accounts::ApiKey& key, Time now) {
  // Stands for "long ago" when the key was never used. Half the minimum keeps the subtraction on
  // the next line within int64_t, whereas taking INT64_MIN from a positive time would overflow.
  const int64_t last = key.last_used.isZero() ? INT64_MIN / 2 : key.last_used.seconds;
  if (now.seconds - last < kKeyUseInterval.count()) return;
  {
    base::MutexLock lock(mu_);
    auto it = told_.find(key.name);
    if (it != told_.end() && now.seconds - it->second < kKeyUseInterval.count()) return;
    if (it == told_.end()) {
      told_.emplace(key.name, now.seconds);
    } else {
      it->second = now.seconds;
    }
  }
  // Called after mu_ is released, so that no implementation of writeUse runs under this lock.
  writeUse(key.name, now);
}

FileKeyBook::FileKeyBook(std::string path) : path_(std::move(path)) {}

// The posted tasks hold a bare `this`, so the members must not go away before the last task has
// counted itself out. The wait releases pending_mu_ while it sleeps, which lets those tasks take
// it.
FileKeyBook::~FileKeyBook() {
  base::MutexLock lock(pending_mu_);
  while (pending_ != 0) idle_.wait(pending_mu_);
}

Status FileKeyBook::load() {
  base::MutexLock lock(mu_);
  Result<accounts::KeysRead> read = accounts::readKeysFile(path_);
  if (!read) return std::unexpected(read.error());
  // A missing file is no error here: it is remembered as having no id, which reload() later reads
  // as "was not present".
  kept_.id = read->missing ? std::nullopt : std::optional<FileId>(read->id);
  slot_.store(std::make_shared<const accounts::KeyList>(std::move(read->keys)));
  return {};
}

void FileKeyBook::reload(bool always) {
  base::MutexLock lock(mu_);
  // Taken before readChanged is handed kept_, so that it tells the state before this reload.
  const bool was_present = kept_.id.has_value();
  std::optional<accounts::KeysRead> read =
      accounts::readChanged(path_, always, "API keys", kept_, accounts::readKeysFile);
  // Without a new version to take over, slot_ stays as it is and the keys in force go on working.
  if (!read) return;
  if (read->missing) {
    // A file that was already absent is mentioned only when `always` is set, so repeated reloads
    // do not fill the log with the same line.
    if (was_present || always) log::line("API keys file " + path_ + " is gone: no keys");
  } else {
    log::line("reloaded " + path_ + " (" + counted(read->keys.size()) + ")");
  }
  slot_.store(std::make_shared<const accounts::KeyList>(std::move(read->keys)));
}

// Starts from the file and not from slot_, so that keys changed on disk since the last reload are
// not overwritten with an older list. When reading or writing fails, the error is returned and
// slot_ keeps the previous keys.
Result<bool> FileKeyBook::editFile(const std::function<bool(accounts::KeyList&)>& edit) {
  base::MutexLock lock(mu_);
  Result<accounts::KeysRead> read = accounts::readKeysFile(path_);
  if (!read) return std::unexpected(read.error());
  accounts::KeyList keys = std::move(read->keys);
  if (!edit(keys)) return false;
  Result<FileId> written = accounts::writeKeysFile(path_, keys);
  if (!written) return std::unexpected(written.error());
  // Follows the successful write, so that kept_ and slot_ both describe the version just written.
  kept_.id = *written;
  kept_.error.clear();
  slot_.store(std::make_shared<const accounts::KeyList>(std::move(keys)));
  return true;
}

// The name is looked up inside the edit, in the list read under mu_. Of two adds of the same name
// through this book, the later one therefore finds the first one's key and gets false. Both
// lambdas refer to `key`, which was passed by value and so lives in the coroutine frame until the
// work is done.
boost::asio::awaitable<Result<bool>> FileKeyBook::add(accounts::ApiKey key) {
  auto work = [this, &key] {
    return editFile([&key](accounts::KeyList& keys) {
      if (accounts::findKey(keys, key.name) != nullptr) return false;
      keys.push_back(key);
      return true;
    });
  };
  boost::asio::awaitable<Result<bool>> done = offload(std::move(work));
  Result<bool> added = co_await std::move(done);
  co_return added;
}

boost::asio::awaitable<Result<bool>> FileKeyBook::revoke(std::string name) {
  auto work = [this, &name] {
    return editFile([&name](accounts::KeyList& keys) {
      const auto gone =
          std::erase_if(keys, [&](const accounts::ApiKey& k) { return k.name == name; });
      // When no key had the name, false makes editFile return before it writes anything.
      return gone > 0;
    });
  };
  boost::asio::awaitable<Result<bool>> done = offload(std::move(work));
  Result<bool> revoked = co_await std::move(done);
  co_return revoked;
}

void FileKeyBook::writeUse(std::string name, Time now) {
  {
    base::MutexLock lock(pending_mu_);
    // Counted before the task is posted; otherwise the destructor could find zero while a task is
    // still on its way.
    ++pending_;
  }
  // The task may run after this call has returned, so it owns its copy of the name.
  boost::asio::post(blockingPool(), [this, name = std::move(name), now] {
    Result<bool> written = editFile([&](accounts::KeyList& keys) {
      for (accounts::ApiKey& key : keys) {
        if (key.name == name) {
          key.last_used = now;
          return true;
        }
      }
      return false;  // revoked meanwhile
    });
    if (!written) log::line("API key last use not saved: " + written.error().message);
    base::MutexLock lock(pending_mu_);
    // Notified with pending_mu_ held: the waiting destructor needs that lock to go on, so it
    // cannot destroy idle_ during the call.
    if (--pending_ == 0) idle_.notify_all();
  });
}

std::optional<std::string_view> bearerSecret(const http::Request& request) {
  std::optional<std::string_view> value = request.header("Authorization");
  if (!value) return std::nullopt;
  // Another scheme (Basic, from a proxy in front that asks for its own
  // sign-in) is not ours: the cookie decides then.
  std::string_view text = utf8::trimSpace(*value);
  constexpr std::string_view kScheme = "bearer ";
  // "Bearer" with nothing behind it is trimmed to six characters, one fewer than the scheme with
  // its space, and so counts as no secret.
  if (text.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (asciiLower(text[i]) != kScheme[i]) return std::nullopt;
  }
  return utf8::trimSpace(text.substr(kScheme.size()));
}

std::optional<SessionInfo> keyCaller(Console& console, std::string_view secret) {
  // Text without the key prefix is turned away before any hash is computed.
  if (console.keys == nullptr || !secret.starts_with(accounts::kKeyPrefix)) return std::nullopt;
  // `key` points into this list. Holding the snapshot keeps it valid even if a revoke publishes a
  // new list meanwhile.
  const accounts::KeysSnapshot keys = console.keys->keys();
  const accounts::ApiKey* key = accounts::findKeyByHash(*keys, accounts::keyHash(secret));
  if (key == nullptr) return std::nullopt;
  SessionInfo caller;
  caller.key = key->name;
  caller.owner = key->role == accounts::Role::kOwner;
  if (caller.owner) caller.proxies = key->proxies;
  caller.read_only = key->read_only;
  console.keys->used(*key, Time::now());
  return caller;
}

boost::asio::awaitable<void> handleAPIKeys(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    co_return;
  }
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminKeys);
    co_return;
  }
  json::Writer w;
  w.beginObject().key("keys").beginArray();
  // Without a key book the listing is empty and still ok, while adding a key answers 503 in that
  // case.
  if (console.keys != nullptr) {
    for (const accounts::ApiKey& key : *console.keys->keys()) writeKeyView(w, key);
  }
  w.endArray().key("ok").boolean(true).endObject();
  reply::send(response, w.take());
}

// All input is checked before a secret is made, and the book is given only the secret's hash. The
// outcome of add() then decides between 503, 409 and the reply with the new key.
boost::asio::awaitable<void> handleAPIKeyAdd(Console& console, const http::Request& request,
                                             http::Response& response, const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminKeys);
    co_return;
  }
  std::string name, role;
  std::vector<std::string> proxies;
  bool read_only = false;
  Status read = readBody(request.body(), json::type::kKeyRequest, [&](json::ObjectReader& r) {
    r.readString("name", &name);
    r.readString("role", &role);
    r.readStringArray("proxies", &proxies);
    r.readBool("readOnly", &read_only);
  });
  if (!read) {
    sendError(response, "Invalid JSON", 400);
    co_return;
  }
  accounts::ApiKey key;
  key.name = std::string(utf8::trimSpace(name));
  if (Status valid = accounts::validateName(key.name); !valid) {
    sendError(response, "name: " + valid.error().message, 400);
    co_return;
  }
  if (role.empty() || role == "admin") {
    // Proxies on an admin key are refused and not ignored, so nobody takes the key to be limited
    // to them.
    if (!proxies.empty()) {
      sendError(response, "an admin key takes no proxies", 400);
      co_return;
    }
  } else if (role == "owner") {
    key.role = accounts::Role::kOwner;
    // Names are trimmed, blank ones dropped and the rest sorted, because std::unique removes only
    // neighbouring duplicates: "b", " a", "b", "" become "a", "b".
    for (std::string& p : proxies) {
      std::string trimmed(utf8::trimSpace(p));
      if (!trimmed.empty()) key.proxies.push_back(std::move(trimmed));
    }
    std::sort(key.proxies.begin(), key.proxies.end());
    key.proxies.erase(std::unique(key.proxies.begin(), key.proxies.end()), key.proxies.end());
    // Tested after the clean-up, so a list of nothing but blanks counts as empty.
    if (key.proxies.empty()) {
      sendError(response, "an owner key needs at least one proxy", 400);
      co_return;
    }
  } else {
    sendError(response, "role: admin or owner", 400);
    co_return;
  }
  key.read_only = read_only;
  key.created = Time::now();
  key.created.nanos = 0;
  if (console.keys == nullptr) {
    sendError(response, "API keys are not available", 503);
    co_return;
  }
  std::optional<std::string> secret = accounts::newKeySecret();
  if (!secret) {
    sendError(response, "no random source for a key", 503);
    co_return;
  }
  key.sha256 = accounts::keyHash(*secret);
  Result<bool> added = co_await console.keys->add(key);
  if (!added) {
    log::line("API key not made: " + added.error().message);
    sendError(response, kKeyNotStored, 503);
    co_return;
  }
  // The book alone decides whether the name is taken; a check made here beforehand could be
  // outdated by the time the key is stored.
  if (!*added) {
    sendError(response, kKeyExists, 409);
    co_return;
  }
  recordKeyChange(console, request, caller, audit::action::kKeyAdd, key);
  json::Writer w;
  w.beginObject().key("key");
  writeKeyView(w, key);
  // The secret itself goes out in this reply only. The key keeps just its hash, so a later listing
  // cannot show it again.
  w.key("ok").boolean(true).key("secret").string(*secret).endObject();
  reply::send(response, w.take());
}

boost::asio::awaitable<void> handleAPIKeyRevoke(Console& console, const http::Request& request,
                                                http::Response& response,
                                                const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminKeys);
    co_return;
  }
  std::string name;
  Status read = readBody(request.body(), json::type::kKeyRequest,
                         [&](json::ObjectReader& r) { r.readString("name", &name); });
  if (!read) {
    sendError(response, "Invalid JSON", 400);
    co_return;
  }
  name = std::string(utf8::trimSpace(name));
  // Copied before the revoke, since the audit entry needs the role and proxies of a key that is
  // gone afterwards.
  std::optional<accounts::ApiKey> before;
  if (console.keys != nullptr) {
    const accounts::KeysSnapshot keys = console.keys->keys();
    if (const accounts::ApiKey* held = accounts::findKey(*keys, name)) before = *held;
  }
  // Starts as "nothing revoked", so without a key book the answer is 404.
  Result<bool> revoked = false;
  if (console.keys != nullptr) revoked = co_await console.keys->revoke(name);
  if (!revoked) {
    log::line("API key not revoked: " + revoked.error().message);
    sendError(response, kKeyNotRevoked, 503);
    co_return;
  }
  if (!*revoked) {
    sendError(response, kUnknownKey, 404);
    co_return;
  }
  // The snapshot can lack a key that the book still found and removed, such as one written to the
  // file since the last reload. The entry then carries little more than the name.
  if (!before) before = accounts::ApiKey{.name = name};
  recordKeyChange(console, request, caller, audit::action::kKeyRevoke, *before);
  sendOK(response);
}

}  // namespace quaylock::admin
