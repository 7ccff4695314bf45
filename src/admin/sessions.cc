#include "admin/sessions.h"

#include "base/random.h"

namespace quaylock::admin {

SessionStore::SessionStore(Now now, size_t capacity) : now_(std::move(now)), capacity_(capacity) {}

SessionClock::time_point SessionStore::now() const { return now_ ? now_() : SessionClock::now(); }

std::optional<std::string> SessionStore::create(bool scoped, std::string proxy_name) {
  std::optional<std::string> random_id = randomHex(32);
  if (!random_id) return std::nullopt;
  std::string id = std::move(*random_id);

  const SessionClock::time_point t = now();
  SessionInfo info{t + kSessionLifetime, scoped, std::move(proxy_name)};
  std::lock_guard lock(mu_);
  sweepLocked(t);
  while (capacity_ > 0 && sessions_.size() >= capacity_) {
    eraseLocked(sessions_.find(by_expiry_.begin()->second));
  }
  by_expiry_.emplace(info.expires, id);
  sessions_.emplace(id, std::move(info));
  return id;
}

std::optional<SessionInfo> SessionStore::lookup(std::string_view id) {
  if (id.empty()) return std::nullopt;
  const SessionClock::time_point t = now();
  std::lock_guard lock(mu_);
  sweepLocked(t);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  by_expiry_.erase({it->second.expires, it->first});
  it->second.expires = t + kSessionLifetime;
  by_expiry_.emplace(it->second.expires, it->first);
  return it->second;
}

void SessionStore::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it != sessions_.end()) eraseLocked(it);
}

void SessionStore::sweep() {
  const SessionClock::time_point t = now();
  std::lock_guard lock(mu_);
  sweepLocked(t);
}

size_t SessionStore::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Valid up to and including its expiry; gone once the clock is past it.
void SessionStore::sweepLocked(SessionClock::time_point now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    sessions_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

void SessionStore::eraseLocked(std::unordered_map<std::string, SessionInfo>::iterator it) {
  by_expiry_.erase({it->second.expires, it->first});
  sessions_.erase(it);
}

std::string sessionCookie(std::string_view id) {
  return std::string(kSessionCookie) + "=" + std::string(id) +
         "; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax";
}

std::string clearingCookie() { return std::string(kSessionCookie) + "=; Path=/; Max-Age=0"; }

}  // namespace quaylock::admin
