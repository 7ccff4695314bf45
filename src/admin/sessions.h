// The console's sessions: held in memory (and, with a replica, shared with
// the other instances; see below), named by random identifiers that
// the browser keeps in the cookie quaylock_sid. Plain identifiers and times
// in, plain records out: the gate and the sign-in handlers read and set the
// cookie.
//
// A session lives 48 hours from the last request that found it valid.
// Expired sessions are swept whenever the store is used, so sessions that are
// never presented again do not pile up. Administrator sessions and token
// sessions are held to caps of their own, so that signing in with a token
// again and again never pushes an administrator out; and each token has at
// most a few live sessions. A sign-in at a cap evicts the session that would
// expire soonest, which is the one used least recently.
//
// A token session is bound to its token: the store keeps the token's
// SHA-256, never the token, and a lookup ends the session once the rule no
// longer holds that token or no longer allows token management (its IP
// allowlist is off), whether an edit in the console or of the file did it.
//
// Sessions are held under the SHA-256 of their identifiers, never the
// identifiers themselves. With a replica (several instances sharing one
// store), every session made or ended here is told to it, and what the
// others make or end is taken in through adopt() and drop(); a lookup stays
// a memory lookup, and only a miss may ask the replica once (fetch()).
#ifndef QUAYLOCK_ADMIN_SESSIONS_H_
#define QUAYLOCK_ADMIN_SESSIONS_H_

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "store/model.h"
#include "store/state.h"

namespace quaylock::admin {

using SessionClock = std::chrono::steady_clock;

inline constexpr std::string_view kSessionCookie = "quaylock_sid";
inline constexpr std::chrono::seconds kSessionLifetime{172800};

// SHA-256 of an allowlist token.
using TokenHash = std::array<unsigned char, 32>;
TokenHash hashToken(std::string_view token);

// What a session allows; the empty record (not scoped) is an administrator.
struct SessionInfo {
  SessionClock::time_point expires;
  bool scoped = false;
  std::string proxy_name;  // the one proxy a scoped session may manage
  TokenHash token_hash{};  // a scoped session's: the token it signed in with
  // An account's session (USERS_FILE): its name; empty for the PLUGIN_USER
  // administrator and token sessions. An owner may manage `proxies` only
  // (sorted), as a scoped session its one proxy.
  std::string account;
  bool owner = false;
  std::vector<std::string> proxies;
  // A request with an API key, never kept as a session: the key's name, and
  // whether it may only read.
  std::string key;
  bool read_only = false;
  // Shared sessions: the expiry last told to the replica, and the replica's
  // handle of the session's lifetime there (0: none known yet).
  SessionClock::time_point shared_until{};
  int64_t lease = 0;
};

// The name a session is kept under: the SHA-256 of its identifier, in
// lower-case hex.
std::string sessionKey(std::string_view id);

// Where sessions are also kept so that other instances know them. save()
// and erase() start their work and return at once; a failure there leaves
// the session as it is here.
class SessionReplica {
 public:
  virtual ~SessionReplica() = default;
  // Keeps the session (named by its key) until info.expires.
  virtual void save(const std::string& key, const SessionInfo& info) = 0;
  // The same, done when it returns, or failed within about a second (a
  // sign-in waits for it).
  virtual boost::asio::awaitable<Status> saveNow(std::string key, SessionInfo info) = 0;
  virtual void erase(const std::string& key) = 0;
  virtual boost::asio::awaitable<void> eraseNow(std::string key) = 0;
  // The session as the replica holds it; nullopt when it holds none or
  // cannot be asked.
  virtual boost::asio::awaitable<std::optional<SessionInfo>> find(std::string key) = 0;
};

// A used session's new expiry is told to the replica once it is this much
// later than the one told last, so that use costs no write per request. A
// shared session may so end up to this much sooner than a local one.
inline constexpr std::chrono::minutes kSessionShareInterval{10};

// Whether the caller still holds the rule it was scoped to: always for an
// administrator; for a scoped session, the rule (null: none) still has the
// session's token and its IP allowlist on.
bool holdsRule(const SessionInfo& caller, const store::ProxyRule* rule);
// The same against the caller's rule in a snapshot.
bool holdsRule(const SessionInfo& caller, const store::State& policy);

struct SessionLimits {
  size_t admin = 10000;   // administrator sessions
  size_t token = 10000;   // token sessions, all tokens together
  size_t per_token = 20;  // sessions of one token
};

class SessionStore {
 public:
  using Now = std::function<SessionClock::time_point()>;

  // `now` defaults to the steady clock.
  explicit SessionStore(Now now = {}, SessionLimits limits = {});

  // Records a new session and returns its identifier (64 lower-case hex
  // digits from 32 secure random bytes), or nullopt when the random source
  // failed: then nothing is recorded. See publish().
  std::optional<std::string> createAdmin();
  // A session scoped to `proxy_name`, bound to `token` (the one that rule
  // holds now).
  std::optional<std::string> createScoped(std::string proxy_name, std::string_view token);
  // A session of the account `name`: an administrator, or with `owner` the
  // owner of `proxies`.
  std::optional<std::string> createAccount(std::string name, bool owner,
                                           std::vector<std::string> proxies);

  // The session named `id`, extended by the lifetime; nullopt when there is
  // none, it has expired, or it is scoped and no longer holds its rule in
  // `policy` (it is then removed).
  std::optional<SessionInfo> lookup(std::string_view id, const store::State& policy);

  void remove(std::string_view id);
  // The same, and waits until the replica no longer holds it either (a
  // sign-out, so that no instance finds it once it is answered).
  boost::asio::awaitable<void> end(std::string id);

  // Removes every expired session.
  void sweep();

  size_t size() const;

  // Tells every session made, renewed or ended from now on to `replica`
  // (null: none); set before the store is used.
  void setReplica(SessionReplica* replica) { replica_ = replica; }
  // A session another instance made or renewed, by key: added, or its
  // expiry and handle brought up to date. Not told to the replica.
  void adopt(const std::string& key, const SessionInfo& info);
  // A session another instance ended, by key. Not told to the replica.
  void drop(const std::string& key);
  // After the replica was read afresh: drops every session it held once
  // (a handle is known) that is not among `keys`.
  void keepOnly(const std::set<std::string>& keys);
  // Hands a session just made to the replica and waits until it holds it,
  // so that the browser's next request finds it on any instance. Sessions
  // are made without telling the replica: a sign-in calls this. When the
  // replica could not store it, the session is ended (here, and there in
  // case the write went through after all) and the failure answered.
  boost::asio::awaitable<Status> publish(std::string id);
  // On a miss: asks the replica for the session named `id` and adopts it.
  // True when it was found.
  boost::asio::awaitable<bool> fetch(std::string id);

 private:
  using ExpiryIndex = std::set<std::pair<SessionClock::time_point, std::string>>;
  using Sessions = std::unordered_map<std::string, SessionInfo>;  // by sessionKey()

  std::optional<std::string> create(SessionInfo info);
  SessionClock::time_point now() const;
  ExpiryIndex& poolOf(const SessionInfo& info) REQUIRES(mu_);
  void indexLocked(const std::string& id, const SessionInfo& info) REQUIRES(mu_);
  void unindexLocked(const std::string& id, const SessionInfo& info) REQUIRES(mu_);
  void sweepLocked(SessionClock::time_point now) REQUIRES(mu_);
  void eraseLocked(Sessions::iterator it, bool tell = true) REQUIRES(mu_);
  void evictLocked(ExpiryIndex& index, size_t cap) REQUIRES(mu_);

  Now now_;
  SessionLimits limits_;
  SessionReplica* replica_ = nullptr;
  mutable base::Mutex mu_;
  Sessions sessions_ GUARDED_BY(mu_);
  // (expires, key), soonest first: of administrator sessions, of token
  // sessions, and of each token's sessions.
  ExpiryIndex admin_by_expiry_ GUARDED_BY(mu_);
  ExpiryIndex token_by_expiry_ GUARDED_BY(mu_);
  std::map<TokenHash, ExpiryIndex> by_token_ GUARDED_BY(mu_);
};

// The Set-Cookie value of a new session:
// quaylock_sid=<id>; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax
// and "; Secure" when the browser reached the service over TLS.
std::string sessionCookie(std::string_view id, bool secure);

// The Set-Cookie value that makes the browser drop its session cookie.
std::string clearingCookie();

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_SESSIONS_H_
