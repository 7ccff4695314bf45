#include "admin/sessions.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/random.h"

namespace quaylock::admin {

TokenHash hashToken(std::string_view token) {
  TokenHash out;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
  return out;
}

bool holdsRule(const SessionInfo& caller, const store::ProxyRule* rule) {
  if (!caller.scoped) return true;
  if (rule == nullptr || !rule->ip_whitelist || rule->token.empty()) return false;
  const TokenHash now_held = hashToken(rule->token);
  return CRYPTO_memcmp(now_held.data(), caller.token_hash.data(), now_held.size()) == 0;
}

bool holdsRule(const SessionInfo& caller, const store::Policy& policy) {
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

std::optional<std::string> SessionStore::create(SessionInfo info) {
  std::optional<std::string> random_id = randomHex(32);
  if (!random_id) return std::nullopt;
  std::string id = std::move(*random_id);

  const SessionClock::time_point t = now();
  info.expires = t + kSessionLifetime;
  std::lock_guard lock(mu_);
  sweepLocked(t);
  if (info.scoped) {
    if (auto mine = by_token_.find(info.token_hash); mine != by_token_.end()) {
      evictLocked(mine->second, limits_.per_token);  // may erase *mine
    }
  }
  evictLocked(poolOf(info), info.scoped ? limits_.token : limits_.admin);
  indexLocked(id, info);
  sessions_.emplace(id, std::move(info));
  return id;
}

std::optional<SessionInfo> SessionStore::lookup(std::string_view id, const store::Policy& policy) {
  if (id.empty()) return std::nullopt;
  const SessionClock::time_point t = now();
  std::lock_guard lock(mu_);
  sweepLocked(t);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  if (!holdsRule(it->second, policy)) {
    eraseLocked(it);
    return std::nullopt;
  }
  unindexLocked(it->first, it->second);
  it->second.expires = t + kSessionLifetime;
  indexLocked(it->first, it->second);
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

SessionStore::ExpiryIndex& SessionStore::poolOf(const SessionInfo& info) {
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
  if (mine->second.empty()) by_token_.erase(mine);
}

// Valid up to and including its expiry; gone once the clock is past it.
void SessionStore::sweepLocked(SessionClock::time_point now) {
  for (ExpiryIndex* pool : {&admin_by_expiry_, &token_by_expiry_}) {
    while (!pool->empty() && pool->begin()->first < now) {
      eraseLocked(sessions_.find(pool->begin()->second));
    }
  }
}

void SessionStore::eraseLocked(Sessions::iterator it) {
  unindexLocked(it->first, it->second);
  sessions_.erase(it);
}

// Makes room for one more session in `index` (a pool or a token's sessions).
void SessionStore::evictLocked(ExpiryIndex& index, size_t cap) {
  while (!index.empty() && index.size() >= cap) {
    const bool last = index.size() == 1;
    eraseLocked(sessions_.find(index.begin()->second));
    if (last) return;  // a token's index goes with its last session
  }
}

std::string sessionCookie(std::string_view id, bool secure) {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(id) +
                       "; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax";
  if (secure) cookie += "; Secure";
  return cookie;
}

std::string clearingCookie() { return std::string(kSessionCookie) + "=; Path=/; Max-Age=0"; }

}  // namespace quaylock::admin
