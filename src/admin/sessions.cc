/*
 * Keeps sessions in a hash map by key and mirrors their expiries in ordered sets, so that finding
 * an expired or soonest-ending session needs no scan of the map. A sign-in reaches create(), which
 * sweeps, makes room, then records; lookup() sweeps, checks the rule and moves the expiry on.
 * Every removal goes through eraseLocked(), whose `tell` decides whether the replica hears of it.
 * The map and the sets change together under mu_, which is released before any co_await.
 */
#include "admin/sessions.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <iterator>

#include "base/hex.h"
#include "base/random.h"

namespace quaylock::admin {

std::string sessionKey(std::string_view id) {
  const TokenHash digest = hashToken(id);
  return hexLower(digest.data(), digest.size());
}

TokenHash hashToken(std::string_view token) {
  TokenHash out;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
  return out;
}

bool holdsRule(const SessionInfo& caller, const store::ProxyRule* rule) {
  if (!caller.scoped) return true;
  // An empty token counts as none, so a session made with an empty one never matches a rule that
  // has none.
  if (rule == nullptr || !rule->ip_allowlist || rule->token.empty()) return false;
  const TokenHash now_held = hashToken(rule->token);
  // Compares in a time that does not depend on where the digests differ; both are 32 bytes.
  return CRYPTO_memcmp(now_held.data(), caller.token_hash.data(), now_held.size()) == 0;
}

bool holdsRule(const SessionInfo& caller, const store::State& policy) {
  if (!caller.scoped) return true;
  const store::CompiledRule* rule = policy.find(caller.proxy_name);
  return holdsRule(caller, rule == nullptr ? nullptr : &rule->rule());
}

SessionStore::SessionStore(Now now, SessionLimits limits) : now_(std::move(now)), limits_(limits) {}

SessionClock::time_point SessionStore::now() const { return now_ ? now_() : SessionClock::now(); }

std::optional<std::string> SessionStore::createAdmin() { return create(SessionInfo{}); }

std::optional<std::string> SessionStore::createScoped(std::string proxy_name,
                                                      std::string_view token) {
  SessionInfo info;
  info.scoped = true;
  info.proxy_name = std::move(proxy_name);
  info.token_hash = hashToken(token);
  return create(std::move(info));
}

std::optional<std::string> SessionStore::createAccount(std::string name, bool owner,
                                                       std::vector<std::string> proxies) {
  SessionInfo info;
  info.account = std::move(name);
  info.owner = owner;
  // An administrator's list is left out, since `proxies` limits owners only.
  if (owner) info.proxies = std::move(proxies);
  return create(std::move(info));
}

std::optional<std::string> SessionStore::create(SessionInfo info) {
  std::optional<std::string> random_id = randomHex(32);
  if (!random_id) return std::nullopt;
  std::string id = std::move(*random_id);
  const std::string key = sessionKey(id);

  const SessionClock::time_point t = now();
  info.expires = t + kSessionLifetime;
  info.shared_until = info.expires;
  base::MutexLock lock(mu_);
  // Expired sessions go first, so they neither count towards a cap nor cost a live session its
  // place.
  sweepLocked(t);
  if (info.scoped) {
    if (auto mine = by_token_.find(info.token_hash); mine != by_token_.end()) {
      // The token's own cap comes before the pool's: a session evicted here also frees a place in
      // the pool, so another token's need not go.
      evictLocked(mine->second, limits_.per_token);  // may erase *mine
    }
  }
  evictLocked(poolOf(info), info.scoped ? limits_.token : limits_.admin);
  // Must come before the emplace below, which moves `info` away.
  indexLocked(key, info);
  sessions_.emplace(key, std::move(info));
  return id;
}

std::optional<SessionInfo> SessionStore::lookup(std::string_view id, const store::State& policy) {
  if (id.empty()) return std::nullopt;
  const SessionClock::time_point t = now();
  const std::string key = sessionKey(id);
  base::MutexLock lock(mu_);
  sweepLocked(t);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  if (!holdsRule(it->second, policy)) {
    // Not told: another instance may hold a newer policy under which the
    // session still holds its rule, and each checks that for itself.
    eraseLocked(it, /*tell=*/false);
    return std::nullopt;
  }
  // The expiry is part of the index entry, so the old entry has to go before the field changes.
  // Otherwise the erase would miss it, and a later sweep would end the session at its old expiry.
  unindexLocked(it->first, it->second);
  it->second.expires = t + kSessionLifetime;
  indexLocked(it->first, it->second);
  // Example: a session made at minute 0 and used at minute 9 is 9 minutes ahead of what was
  // shared, so nothing is saved; used at minute 12 it is 12 ahead, and is.
  if (replica_ != nullptr &&
      it->second.expires - it->second.shared_until >= kSessionShareInterval) {
    it->second.shared_until = it->second.expires;
    replica_->save(it->first, it->second);
  }
  return it->second;
}

void SessionStore::remove(std::string_view id) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(sessionKey(id));
  if (it != sessions_.end()) eraseLocked(it);
}

void SessionStore::adopt(const std::string& key, const SessionInfo& info) {
  const SessionClock::time_point t = now();
  base::MutexLock lock(mu_);
  sweepLocked(t);
  if (info.expires < t) return;
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    SessionInfo added = info;
    // The replica already has this expiry, so the next save waits until use has moved it on by a
    // full interval.
    added.shared_until = std::max(added.shared_until, added.expires);
    indexLocked(key, added);
    sessions_.emplace(key, std::move(added));
    return;
  }
  // Used here since: the later expiry stands.
  SessionInfo& held = it->second;
  unindexLocked(key, held);
  // News can arrive late or out of order; an older expiry never shortens a session renewed here.
  held.expires = std::max(held.expires, info.expires);
  held.shared_until = std::max(held.shared_until, info.expires);
  if (info.lease != 0) held.lease = info.lease;
  indexLocked(key, held);
}

void SessionStore::drop(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) eraseLocked(it, /*tell=*/false);
}

void SessionStore::keepOnly(const std::set<std::string>& keys) {
  base::MutexLock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Taken before the erase, which invalidates only the iterator of the erased element.
    auto next = std::next(it);
    // One never stored there (the replica was unreachable) stays.
    if (it->second.lease != 0 && !keys.contains(it->first)) eraseLocked(it, /*tell=*/false);
    it = next;
  }
}

boost::asio::awaitable<void> SessionStore::end(std::string id) {
  std::string key = sessionKey(id);
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) eraseLocked(it, /*tell=*/false);
  }
  // Asked even when the session was not held here, since another instance may have made it.
  if (replica_ != nullptr) co_await replica_->eraseNow(std::move(key));
}

boost::asio::awaitable<Status> SessionStore::publish(std::string id) {
  if (replica_ == nullptr) co_return Status();
  std::string key = sessionKey(id);
  std::optional<SessionInfo> info;
  {
    base::MutexLock lock(mu_);
    // Copied out, so that the lock is not held while the replica is awaited.
    if (auto it = sessions_.find(key); it != sessions_.end()) info = it->second;
  }
  if (!info) co_return Status();
  Status saved = co_await replica_->saveNow(std::move(key), std::move(*info));
  // A session the other instances do not know would work here only: the
  // browser is told the sign-in failed instead.
  if (!saved) remove(id);
  co_return saved;
}

boost::asio::awaitable<bool> SessionStore::fetch(std::string id) {
  if (replica_ == nullptr || id.empty()) co_return false;
  const std::string key = sessionKey(id);
  std::optional<SessionInfo> found = co_await replica_->find(key);
  if (!found) co_return false;
  adopt(key, *found);
  // True means the replica had it, not that it is valid: adopt() ignores an expired one and checks
  // no rule, so the caller still needs lookup().
  co_return true;
}

void SessionStore::sweep() {
  const SessionClock::time_point t = now();
  base::MutexLock lock(mu_);
  sweepLocked(t);
}

size_t SessionStore::size() const {
  base::MutexLock lock(mu_);
  return sessions_.size();
}

SessionStore::ExpiryIndex& SessionStore::poolOf(const SessionInfo& info) {
  // Account sessions, owners' included, are not scoped and so share the administrators' pool and
  // cap.
  return info.scoped ? token_by_expiry_ : admin_by_expiry_;
}

void SessionStore::indexLocked(const std::string& id, const SessionInfo& info) {
  poolOf(info).emplace(info.expires, id);
  if (info.scoped) by_token_[info.token_hash].emplace(info.expires, id);
}

void SessionStore::unindexLocked(const std::string& id, const SessionInfo& info) {
  poolOf(info).erase({info.expires, id});
  if (!info.scoped) return;
  auto mine = by_token_.find(info.token_hash);
  if (mine == by_token_.end()) return;
  mine->second.erase({info.expires, id});
  // Destroys the token's index, so a reference to it must not be used after its last session is
  // erased.
  if (mine->second.empty()) by_token_.erase(mine);
}

// Valid up to and including its expiry; gone once the clock is past it.
void SessionStore::sweepLocked(SessionClock::time_point now) {
  for (ExpiryIndex* pool : {&admin_by_expiry_, &token_by_expiry_}) {
    // The replica lets its copies expire by themselves.
    while (!pool->empty() && pool->begin()->first < now) {
      // Erasing also takes the entry off the pool's front, which moves the loop on. The find needs
      // no check because each indexed key is in sessions_.
      eraseLocked(sessions_.find(pool->begin()->second), /*tell=*/false);
    }
  }
}

void SessionStore::eraseLocked(Sessions::iterator it, bool tell) {
  if (tell && replica_ != nullptr) replica_->erase(it->first);
  // Needs the stored expiry and token hash, so it runs before the map entry goes.
  unindexLocked(it->first, it->second);
  sessions_.erase(it);
}

// Makes room for one more session in `index` (a pool or a token's sessions).
void SessionStore::evictLocked(ExpiryIndex& index, size_t cap) {
  // With a cap of 20 and 20 held, one goes and 19 stay, leaving room for the new one. A cap of 0
  // empties the index, yet the new session is still added.
  while (!index.empty() && index.size() >= cap) {
    // Read before the erase, after which `index` itself may be gone.
    const bool last = index.size() == 1;
    eraseLocked(sessions_.find(index.begin()->second));
    if (last) return;  // a token's index goes with its last session
  }
}

std::string sessionCookie(std::string_view id, bool secure) {
  // Max-Age repeats kSessionLifetime in seconds (48 × 3600 = 172800); change the two together.
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(id) +
                       "; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax";
  if (secure) cookie += "; Secure";
  return cookie;
}

// Path has to match the one in sessionCookie(), or the browser would keep the original cookie.
std::string clearingCookie() { return std::string(kSessionCookie) + "=; Path=/; Max-Age=0"; }

}  // namespace quaylock::admin
