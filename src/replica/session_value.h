// The value a session is kept under in etcd:
//
//   {"role":"admin"|"owner"|"token","account":…,"proxies":[…],
//    "proxy":…,"tokenSHA256":…,"expires":<unix s>}
//
// with "proxy" and "tokenSHA256" (the SHA-256 of the token, hex) for a
// token session only, "account" for an account's session (an admin or an
// owner) and "proxies" for an owner's. An instance of a version before
// accounts refuses "owner", and reads an admin account's session as an
// administrator's. Neither the session identifier nor the token is in
// it. Expiries are wall-clock seconds there and steady-clock times here.
//
// Thread safety: plain functions of their arguments.
#ifndef QUAYLOCK_REPLICA_SESSION_VALUE_H_
#define QUAYLOCK_REPLICA_SESSION_VALUE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/sessions.h"

namespace quaylock::replica {

std::string sessionValue(const admin::SessionInfo& info);
// The session a value (kept with `lease`) holds; nullopt: not one.
std::optional<admin::SessionInfo> parseSessionValue(std::string_view value, int64_t lease);

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_SESSION_VALUE_H_
