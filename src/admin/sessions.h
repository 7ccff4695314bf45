// The console's sessions: in memory only, named by random identifiers that
// the browser keeps in the cookie quaylock_sid. Plain identifiers and times
// in, plain records out: the gate and the sign-in handlers read and set the
// cookie.
//
// A session lives 48 hours from the last request that found it valid.
// Expired sessions are swept whenever the store is used, so sessions that are
// never presented again do not pile up; and the store holds at most
// `capacity` sessions: a sign-in at the cap evicts the session that would
// expire soonest.
#ifndef QUAYLOCK_ADMIN_SESSIONS_H_
#define QUAYLOCK_ADMIN_SESSIONS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quaylock::admin {

using SessionClock = std::chrono::steady_clock;

inline constexpr std::string_view kSessionCookie = "quaylock_sid";
inline constexpr std::chrono::seconds kSessionLifetime{172800};
inline constexpr size_t kMaxSessions = 10000;

// What a session allows; the empty record (not scoped) is an administrator.
struct SessionInfo {
  SessionClock::time_point expires;
  bool scoped = false;
  std::string proxy_name;  // the one proxy a scoped session may manage
};

class SessionStore {
 public:
  using Now = std::function<SessionClock::time_point()>;

  // `now` defaults to the steady clock.
  explicit SessionStore(Now now = {}, size_t capacity = kMaxSessions);

  // Records a new session and returns its identifier (64 lower-case hex
  // digits from 32 secure random bytes), or nullopt when the random source
  // failed: then nothing is recorded.
  std::optional<std::string> create(bool scoped, std::string proxy_name);

  // The session named `id`, extended by the lifetime; nullopt when there is
  // none or it has expired (it is then removed).
  std::optional<SessionInfo> lookup(std::string_view id);

  void remove(std::string_view id);

  // Removes every expired session.
  void sweep();

  size_t size() const;

 private:
  using ExpiryIndex = std::set<std::pair<SessionClock::time_point, std::string>>;

  SessionClock::time_point now() const;
  void sweepLocked(SessionClock::time_point now);
  void eraseLocked(std::unordered_map<std::string, SessionInfo>::iterator it);

  Now now_;
  size_t capacity_;
  mutable std::mutex mu_;  // guards sessions_ and by_expiry_
  std::unordered_map<std::string, SessionInfo> sessions_;
  ExpiryIndex by_expiry_;  // (expires, id) of every session, soonest first
};

// The Set-Cookie value of a new session:
// quaylock_sid=<id>; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax
std::string sessionCookie(std::string_view id);

// The Set-Cookie value that makes the browser drop its session cookie.
std::string clearingCookie();

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_SESSIONS_H_
