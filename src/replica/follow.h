// Following the keys under a prefix: read them once, then watch every
// change from the revision read on. The replicas of sessions and of sign-in
// counters take in what the other instances did this way, so that the
// console gate and the sign-in check stay memory lookups.
//
// Thread safety: follow() may be called from any thread; `read` and
// `changed` run on the etcd thread.
#ifndef QUAYLOCK_REPLICA_FOLLOW_H_
#define QUAYLOCK_REPLICA_FOLLOW_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "etcd/types.h"
#include "replica/channel.h"

namespace quaylock::replica {

using OnRead = std::function<void(const etcd::RangeResult&)>;
using OnEvent = std::function<void(const etcd::Event&)>;

// Starts reading the keys under `prefix` (handing them to `read`; null:
// only the revision is read) and then handing every change to `changed`.
// After a break it carries on by itself, after a backoff, from the
// revision it got to, or reads afresh when etcd compacted past it; so
// until the channel stops.
void follow(Channel& channel, std::string prefix, OnRead read, OnEvent changed);

// The part of a key after `prefix`, or nullopt when it is not under it.
std::optional<std::string_view> under(std::string_view key, std::string_view prefix);

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_FOLLOW_H_
