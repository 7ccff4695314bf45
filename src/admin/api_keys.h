// API keys in the console: where they are kept (KeyBook: the keys file, or
// etcd through replica/keys.h), how a request's bearer secret becomes its
// caller, and the routes that list, make and revoke them.
#ifndef QUAYLOCK_ADMIN_API_KEYS_H_
#define QUAYLOCK_ADMIN_API_KEYS_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/api_keys.h"
#include "accounts/kept_file.h"
#include "admin/console.h"
#include "admin/sessions.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/shared_slot.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::admin {

// A key's last use is written at most this often: use costs no write per
// request, and the listing shows it to the minute.
inline constexpr std::chrono::seconds kKeyUseInterval{60};

class KeyBook {
 public:
  virtual ~KeyBook() = default;
  // The keys in force (never null); never waits.
  virtual accounts::KeysSnapshot keys() const = 0;
  // Adds `key`; false when its name is taken.
  virtual boost::asio::awaitable<Result<bool>> add(accounts::ApiKey key) = 0;
  // Removes the key named so; false when there is none.
  virtual boost::asio::awaitable<Result<bool>> revoke(std::string name) = 0;
  // Records that the key was used at `now`, when its last use recorded is
  // kKeyUseInterval or more before; never waits.
  void used(const accounts::ApiKey& key, Time now);

 protected:
  // Writes the key's new last use; returns at once.
  virtual void writeUse(std::string name, Time now) = 0;

 private:
  base::Mutex mu_;
  std::map<std::string, int64_t, std::less<>> told_ GUARDED_BY(mu_);  // name -> seconds
};

// The keys file (accounts/api_keys.h) in DATA_DIR: loaded at start (a file
// that exists but cannot be used stops the start), reloaded when it
// changed (`quaylock key` edits it while the service runs). Every change is
// made to the file as it is on disk then, on the blocking pool.
class FileKeyBook final : public KeyBook {
 public:
  explicit FileKeyBook(std::string path);
  // Waits for the last uses still being written.
  ~FileKeyBook() override;

  Status load();
  // As accounts::Registry::reload(): a bad file keeps the last good keys.
  void reload(bool always);
  const std::string& path() const { return path_; }

  accounts::KeysSnapshot keys() const override { return slot_.load(); }
  boost::asio::awaitable<Result<bool>> add(accounts::ApiKey key) override;
  boost::asio::awaitable<Result<bool>> revoke(std::string name) override;

 protected:
  void writeUse(std::string name, Time now) override;

 private:
  // Reads the file, lets `edit` change the keys (false: no change to
  // write) and writes them; from one thread at a time.
  Result<bool> editFile(const std::function<bool(accounts::KeyList&)>& edit);

  const std::string path_;
  SharedSlot<const accounts::KeyList> slot_{std::make_shared<const accounts::KeyList>()};
  base::Mutex mu_;  // serializes reading and writing the file
  accounts::KeptVersion kept_ GUARDED_BY(mu_);
  base::Mutex pending_mu_;
  std::condition_variable_any idle_;
  int pending_ GUARDED_BY(pending_mu_) = 0;  // last uses posted and not yet written
};

// The caller an "Authorization: Bearer <secret>" header stands for: the
// key's role and proxies, its read_only, and its name in `key`. nullopt:
// the header names no key (or no longer: revoked). Records the use.
std::optional<SessionInfo> keyCaller(Console& console, std::string_view secret);

// The secret of an "Authorization: Bearer …" header (the scheme in any
// case); nullopt without one, or with another scheme.
std::optional<std::string_view> bearerSecret(const http::Request& request);

// GET "/api/keys", POST "/api/keys/add", POST "/api/keys/revoke"
// (administrators only).
boost::asio::awaitable<void> handleAPIKeys(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIKeyAdd(Console& console, const http::Request& request,
                                             http::Response& response, const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIKeyRevoke(Console& console, const http::Request& request,
                                                http::Response& response,
                                                const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_API_KEYS_H_
