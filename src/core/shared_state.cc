/*
 * Shares sessions, failed sign-ins and audit lines between instances through etcd. Writes go out
 * as coroutines on executor_, most of them detached under a common limit, with failures logged
 * once per area. In the other direction start launches two followers, for sessions and sign-ins,
 * that watch their prefixes and pass what changed to sessions_ and regulator_. The audit trail is
 * not followed but read on request. stop ends the followers by setting stopping_ and cancelling
 * the registered watches.
 */
#include "core/shared_state.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/random.h"
#include "json/read.h"
#include "json/write.h"

namespace quaylock::core {
namespace asio = boost::asio;
namespace {

// Work started and not yet done, of all areas together; beyond it (etcd
// slow or away and requests pouring in) writes are dropped, not queued.
constexpr size_t kMaxPending = 4096;
// Oldest audit keys deleted by one write at most.
constexpr size_t kTrimBatch = 16;
// The pause doubles from the first value up to the last: 200, 400, 800, 1600, 3200, then 5000 ms.
constexpr std::chrono::milliseconds kFirstBackoff{200};
constexpr std::chrono::milliseconds kLastBackoff{5000};

// Indexed by the numeric value of Area, as is kFallbacks, so both tables must keep the order of
// that enum.
constexpr std::string_view kAreaNames[] = {"sessions", "sign-in counters", "audit trail"};
constexpr std::string_view kFallbacks[] = {
    "sessions are kept on this instance only",
    "failed sign-ins are counted on this instance only",
    "audit lines are still written to the log and the audit file",
};

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

// Accepts lower case alone, as hex writes it; -1 marks any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A SessionClock reading means nothing to another instance, so the time left is carried over to
// the wall clock. An expiry 90 s ahead at Unix time 1000 becomes 1090.
int64_t unixSeconds(admin::SessionClock::time_point steady) {
  const auto left = steady - admin::SessionClock::now();
  const auto wall = std::chrono::system_clock::now() + left;
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

// The reverse of unixSeconds: 1090 read at Unix time 1030 becomes 60 s from now, and a time gone
// by gives a point in the past. The result depends on the instances' wall clocks agreeing.
admin::SessionClock::time_point steadyOf(int64_t unix_seconds) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  return admin::SessionClock::now() + std::chrono::duration_cast<admin::SessionClock::duration>(
                                          wall - std::chrono::system_clock::now());
}

// The part of a key after `prefix`, or nullopt when it is not under it.
std::optional<std::string_view> under(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  return key.substr(prefix.size());
}

}  // namespace

// The form parseSessionValue reads back, so a change here must be made there too. The proxy and
// token hash are written for scoped sessions alone.
std::string sessionValue(const admin::SessionInfo& info) {
  json::Writer w;
  w.beginObject();
  w.key("role").string(info.scoped ? "token" : "admin");
  if (info.scoped) {
    w.key("proxy").string(info.proxy_name);
    w.key("tokenSHA256").string(hex(info.token_hash.data(), info.token_hash.size()));
  }
  w.key("expires").number(unixSeconds(info.expires));
  w.endObject();
  return w.take();
}

// Returns nullopt for anything malformed: no object, a missing or mistyped field, an unknown role
// or a bad hash. The lease is not part of the text; it comes from the key's own record and is kept
// so that a later save can renew it.
std::optional<admin::SessionInfo> parseSessionValue(std::string_view value, int64_t lease) {
  Result<boost::json::value> doc = json::parseFirst(value);
  if (!doc || !doc->is_object()) return std::nullopt;
  const boost::json::object& o = doc->get_object();
  const boost::json::value* role = o.if_contains("role");
  const boost::json::value* expires = o.if_contains("expires");
  if (role == nullptr || !role->is_string() || expires == nullptr || !expires->is_int64()) {
    return std::nullopt;
  }
  admin::SessionInfo info;
  info.expires = steadyOf(expires->get_int64());
  info.shared_until = info.expires;
  info.lease = lease;
  if (role->get_string() == "admin") return info;
  if (role->get_string() != "token") return std::nullopt;
  const boost::json::value* proxy = o.if_contains("proxy");
  const boost::json::value* token = o.if_contains("tokenSHA256");
  // The length test also guards the loop below, which reads two digits for each byte of the hash.
  if (proxy == nullptr || !proxy->is_string() || token == nullptr || !token->is_string() ||
      token->get_string().size() != info.token_hash.size() * 2) {
    return std::nullopt;
  }
  info.scoped = true;
  info.proxy_name = std::string(proxy->get_string());
  const std::string_view digits = token->get_string();
  for (size_t i = 0; i < info.token_hash.size(); ++i) {
    const int high = hexDigit(digits[2 * i]);
    const int low = hexDigit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For the digits "3f", high is 3 and low is 15, which gives 63.
    info.token_hash[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return info;
}

// Both numbers are padded with zeros so that etcd's byte order of keys is also time order, which
// trimming and reading the newest rely on. A time of 2 s and 5000 ns is 2000005 microseconds and
// is written 00000000000002000005. Times before 1970 become 0, as a minus sign would break the
// order. The instance and counter keep lines of the same microsecond apart.
std::string auditKey(std::string_view prefix, Time t, std::string_view instance, uint64_t n) {
  const int64_t micros = t.seconds * 1'000'000 + t.nanos / 1'000;
  char digits[48];
  std::snprintf(digits, sizeof digits, "%020lld",
                static_cast<long long>(std::max<int64_t>(micros, 0)));
  char counter[24];
  std::snprintf(counter, sizeof counter, "%010llu", static_cast<unsigned long long>(n));
  std::string key(prefix);
  key += digits;
  key += '-';
  key += instance;
  key += '-';
  key += counter;
  return key;
}

// With keep 1000 and batch 16, a count of 1003 gives the 3 oldest keys and a count of 1050 gives
// 16, leaving the rest to later writes. The list must be sorted oldest first.
std::vector<std::string> keysToTrim(int64_t count, const std::vector<etcd::KeyValue>& oldest,
                                    size_t keep, size_t batch) {
  std::vector<std::string> out;
  if (count <= static_cast<int64_t>(keep)) return out;
  const size_t over = static_cast<size_t>(count - static_cast<int64_t>(keep));
  const size_t n = std::min({over, batch, oldest.size()});
  for (size_t i = 0; i < n; ++i) out.push_back(oldest[i].key);
  return out;
}

SharedState::SharedState(etcd::Client& client, asio::any_io_executor executor,
                         SharedStateOptions options, admin::SessionStore& sessions,
                         throttle::SigninRegulator& regulator)
    : client_(client),
      executor_(std::move(executor)),
      options_(std::move(options)),
      sessions_(sessions),
      regulator_(regulator),
      instance_(randomHex(4).value_or("00000000")) {}

void SharedState::start() {
  asio::co_spawn(executor_,
                 follow(
                     sessionsPrefix(), [this](const etcd::RangeResult& r) { sessionsRead(r); },
                     [this](const etcd::Event& e) { sessionChanged(e); }),
                 asio::detached);
  // Failures counted before this instance started are not taken in: they
  // would need their times, and a ban they would have caused is the others'.
  asio::co_spawn(
      executor_,
      follow(signinPrefix(), nullptr, [this](const etcd::Event& e) { signinChanged(e); }),
      asio::detached);
}

// The flag is set before the watches are cancelled. A follower registers its watch first and tests
// the flag afterwards, so a watch opened at the same moment is cancelled by one side or the other.
void SharedState::stop() {
  stopping_.store(true);
  std::lock_guard lock(mu_);
  for (etcd::Watch* w : watches_) w->cancel();
}

void SharedState::detach(Area area, asio::awaitable<void> work) {
  // fetch_add returns the count before this one, so 4096 pieces of work may be under way and the
  // next is refused and its place given back.
  if (pending_.fetch_add(1) >= kMaxPending) {
    pending_.fetch_sub(1);
    report(area, fail("too many writes waiting for etcd"));
    return;
  }
  // The completion handler also runs when the coroutine ends in an exception, so the place is
  // freed in that case too; the exception itself is dropped.
  asio::co_spawn(executor_, std::move(work), [this](std::exception_ptr) { pending_.fetch_sub(1); });
}

// exchange returns the earlier state, so a line is logged when an area starts to fail and when it
// recovers, not for each write in between. It also lets just one of several threads log the
// change.
void SharedState::report(Area area, const Status& status) {
  std::atomic<bool>& failing = failing_[static_cast<size_t>(area)];
  const std::string_view name = kAreaNames[static_cast<size_t>(area)];
  if (!status) {
    if (!failing.exchange(true)) {
      log::line("etcd: shared " + std::string(name) + " not written (" +
                std::string(kFallbacks[static_cast<size_t>(area)]) +
                "): " + status.error().message);
    }
  } else if (failing.exchange(false)) {
    log::line("etcd: shared " + std::string(name) + " written again");
  }
}

// Sessions.

void SharedState::save(const std::string& key, const admin::SessionInfo& info) {
  detach(Area::kSessions, saveSession(sessionsPrefix() + key, info));
}

// Unlike save, the caller waits for the write and is not counted in pending_. The work runs on
// executor_ and the caller resumes on its own executor. A failure is reported to the log, not
// returned.
asio::awaitable<void> SharedState::saveNow(std::string key, admin::SessionInfo info) {
  co_await asio::co_spawn(executor_, saveSession(sessionsPrefix() + key, std::move(info)),
                          asio::use_awaitable);
}

void SharedState::erase(const std::string& key) {
  detach(Area::kSessions, eraseSession(sessionsPrefix() + key));
}

// The time left is rounded up to whole seconds, so 0.4 s still gets a lease of 1 s, while a
// session already expired is not written at all.
asio::awaitable<void> SharedState::saveSession(std::string key, admin::SessionInfo info) {
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(info.expires - admin::SessionClock::now());
  if (left.count() <= 0) co_return;
  int64_t lease = info.lease;
  if (lease != 0) {
    // Renewed to the length it was granted with: the session's lifetime.
    Result<etcd::Lease> renewed = co_await client_.leaseKeepAlive(lease);
    // A lease that cannot be renewed, or has run out, counts as none, and a new one is granted
    // below.
    if (!renewed || renewed->ttl <= 0) lease = 0;
  }
  if (lease == 0) {
    Result<etcd::Lease> granted = co_await client_.leaseGrant(left);
    if (!granted) {
      report(Area::kSessions, Status(std::unexpected(granted.error())));
      co_return;
    }
    lease = granted->id;
  }
  // Tied to the lease, the key goes away by itself when the session ends. The follower sees this
  // write too and hands its lease to sessions_ through adopt.
  Result<int64_t> put = co_await client_.put(key, sessionValue(info), lease);
  report(Area::kSessions, put ? Status() : Status(std::unexpected(put.error())));
}

asio::awaitable<void> SharedState::eraseNow(std::string key) {
  co_await asio::co_spawn(executor_, eraseSession(sessionsPrefix() + key), asio::use_awaitable);
}

asio::awaitable<void> SharedState::eraseSession(std::string key) {
  Result<etcd::DeleteResult> gone = co_await client_.deleteRange(key);
  report(Area::kSessions, gone ? Status() : Status(std::unexpected(gone.error())));
}

asio::awaitable<Result<etcd::RangeResult>> SharedState::readSession(std::string key) {
  co_return co_await client_.range(std::move(key));
}

// An unreachable etcd, a missing key and an unreadable value all come back as nullopt, so the
// caller cannot tell them apart.
asio::awaitable<std::optional<admin::SessionInfo>> SharedState::find(std::string key) {
  Result<etcd::RangeResult> read =
      co_await asio::co_spawn(executor_, readSession(sessionsPrefix() + key), asio::use_awaitable);
  if (!read || read->kvs.empty()) co_return std::nullopt;
  co_return parseSessionValue(read->kvs.front().value, read->kvs.front().lease);
}

void SharedState::sessionsRead(const etcd::RangeResult& read) {
  std::set<std::string> keys;
  for (const etcd::KeyValue& kv : read.kvs) {
    std::optional<std::string_view> name = under(kv.key, sessionsPrefix());
    if (!name) continue;
    if (std::optional<admin::SessionInfo> info = parseSessionValue(kv.value, kv.lease)) {
      sessions_.adopt(std::string(*name), *info);
      keys.emplace(*name);
    }
  }
  // Sessions deleted while no watch was running produced no event here, so those absent from the
  // full read are removed now. Values that did not parse are absent from the set as well.
  sessions_.keepOnly(keys);
}

void SharedState::sessionChanged(const etcd::Event& event) {
  std::optional<std::string_view> name = under(event.kv.key, sessionsPrefix());
  if (!name) return;
  // etcd also sends a delete when a lease runs out, so expired sessions leave by this way as much
  // as those erased on purpose.
  if (event.type == etcd::Event::Type::kDelete) {
    sessions_.drop(std::string(*name));
  } else if (std::optional<admin::SessionInfo> info =
                 parseSessionValue(event.kv.value, event.kv.lease)) {
    sessions_.adopt(std::string(*name), *info);
  }
}

// Sign-in regulation.

void SharedState::failed(const std::string& record_key) {
  // Each failure gets a key of its own, so instances do not overwrite one another's. The record
  // key itself travels as the value, where signinChanged picks it up.
  const std::string key = signinPrefix() + admin::sessionKey(record_key) + "/" + instance_ + "-" +
                          std::to_string(next_.fetch_add(1));
  detach(Area::kSignin, putFailure(key, record_key));
}

void SharedState::succeeded(const std::string& record_key) {
  const std::string key = signinPrefix() + admin::sessionKey(record_key) + "/reset-" + instance_ +
                          "-" + std::to_string(next_.fetch_add(1));
  detach(Area::kSignin, putFailure(key, record_key));
}

asio::awaitable<void> SharedState::putFailure(std::string key, std::string record_key) {
  // Gone with the window it counts in.
  Result<etcd::Lease> granted = co_await client_.leaseGrant(options_.signin_window);
  if (!granted) {
    report(Area::kSignin, Status(std::unexpected(granted.error())));
    co_return;
  }
  Result<int64_t> put = co_await client_.put(key, record_key, granted->id);
  report(Area::kSignin, put ? Status() : Status(std::unexpected(put.error())));
}

void SharedState::signinChanged(const etcd::Event& event) {
  if (event.type != etcd::Event::Type::kPut) return;  // leases ending, nothing to undo
  std::optional<std::string_view> rest = under(event.kv.key, signinPrefix());
  if (!rest) return;
  // For "K/reset-1a2b3c4d-7" the name is "reset-1a2b3c4d-7"; without the mark, "1a2b3c4d-7"
  // remains and tells which instance wrote it.
  const size_t slash = rest->find('/');
  if (slash == std::string_view::npos) return;
  std::string_view name = rest->substr(slash + 1);
  const bool reset = name.starts_with("reset-");
  if (reset) name.remove_prefix(6);
  if (name.starts_with(instance_ + "-")) return;  // counted here already
  if (reset) {
    regulator_.sharedSuccess(event.kv.value);
  } else {
    regulator_.sharedFailure(event.kv.value);
  }
}

// Audit trail.

void SharedState::append(std::string line, Time t) {
  // The key is made at the time of the call, so the line keeps its place in the order however long
  // it waits to be written.
  detach(Area::kAudit,
         queueLine(auditKey(auditPrefix(), t, instance_, next_.fetch_add(1)), std::move(line)));
}

// Lines are written one after another: the first coroutine in drains the queue, later ones add
// their line and return. Having returned they no longer count in pending_, so the queue needs its
// own limit. No lock guards lines_ and writing_lines_, so executor_ must run these coroutines one
// at a time.
asio::awaitable<void> SharedState::queueLine(std::string key, std::string line) {
  if (lines_.size() >= kMaxPending) {
    report(Area::kAudit, fail("too many writes waiting for etcd"));
    co_return;
  }
  lines_.emplace_back(std::move(key), std::move(line));
  if (writing_lines_) co_return;
  writing_lines_ = true;
  // A stop ends the loop after the line in hand; those still queued are not sent to etcd.
  while (!lines_.empty() && !stopping_.load()) {
    auto [next_key, next_line] = std::move(lines_.front());
    lines_.pop_front();
    co_await putLine(std::move(next_key), std::move(next_line));
  }
  writing_lines_ = false;
}

asio::awaitable<void> SharedState::putLine(std::string key, std::string line) {
  Result<int64_t> put = co_await client_.put(std::move(key), std::move(line));
  if (!put) {
    report(Area::kAudit, Status(std::unexpected(put.error())));
    co_return;
  }
  // The count of every line kept, and the oldest few.
  Result<etcd::RangeResult> oldest = co_await client_.range(auditPrefix(), true, kTrimBatch);
  if (!oldest) {
    report(Area::kAudit, Status(std::unexpected(oldest.error())));
    co_return;
  }
  std::vector<std::string> trim =
      keysToTrim(oldest->count, oldest->kvs, options_.audit_history, kTrimBatch);
  if (!trim.empty()) {
    // No comparison is given, so the transaction takes its success branch and removes the keys
    // together. One line is added and up to 16 removed, so a surplus shrinks by up to 15 with each
    // write.
    etcd::Txn txn;
    for (std::string& k : trim) txn.success.push_back(etcd::Op::remove(std::move(k)));
    Result<etcd::TxnResult> done = co_await client_.txn(std::move(txn));
    if (!done) {
      report(Area::kAudit, Status(std::unexpected(done.error())));
      co_return;
    }
  }
  report(Area::kAudit, Status());
}

// Key order is time order, so reading from the last key backwards gives the newest lines first.
asio::awaitable<Result<etcd::RangeResult>> SharedState::readNewest(size_t limit) {
  co_return co_await client_.range(auditPrefix(), true, static_cast<int64_t>(limit),
                                   /*last_first=*/true);
}

asio::awaitable<Result<std::vector<std::string>>> SharedState::newest(size_t limit) {
  Result<etcd::RangeResult> read =
      co_await asio::co_spawn(executor_, readNewest(limit), asio::use_awaitable);
  if (!read) co_return std::unexpected(read.error());
  std::vector<std::string> lines;
  lines.reserve(read->kvs.size());
  for (etcd::KeyValue& kv : read->kvs) lines.push_back(std::move(kv.value));
  co_return lines;
}

// Following.

asio::awaitable<void> SharedState::follow(std::string prefix, OnRead read, OnEvent changed) {
  std::chrono::milliseconds backoff = kFirstBackoff;
  int64_t from = 0;  // the revision to watch from; 0: read first
  asio::steady_timer pause(executor_);
  // as_tuple turns a timer error into a value, where it would otherwise be thrown and end the
  // follower.
  auto wait = [&]() -> asio::awaitable<void> {
    pause.expires_after(backoff);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, kLastBackoff);
  };
  while (!stopping_.load()) {
    if (from == 0) {
      // Only the revision when nothing is to be read.
      Result<etcd::RangeResult> now = co_await client_.range(prefix, true, read ? 0 : 1);
      if (!now) {
        co_await wait();
        continue;
      }
      if (read) read(*now);
      // Watching from the next revision leaves no gap and repeats nothing: a read at revision 100
      // is followed by a watch from 101.
      from = now->revision + 1;
    }
    Result<std::unique_ptr<etcd::Watch>> watch = co_await client_.watch(prefix, true, from);
    if (!watch) {
      co_await wait();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      watches_.push_back(watch->get());
    }
    if (stopping_.load()) (*watch)->cancel();
    backoff = kFirstBackoff;
    while (true) {
      Result<etcd::WatchBatch> batch = co_await (*watch)->next();
      if (!batch) break;
      for (const etcd::Event& event : batch->events) {
        changed(event);
        // Remembers how far the events were applied. After one at revision 105 a broken watch
        // resumes at 106.
        from = std::max(from, event.kv.mod_revision + 1);
      }
    }
    // Compacted past what was missed: read afresh; else carry on from there.
    if ((*watch)->compactRevision() != 0) from = 0;
    {
      std::lock_guard lock(mu_);
      // Taken out of the list before the watch is destroyed at the end of this round; otherwise
      // stop could call cancel on a pointer to a watch that is gone.
      std::erase(watches_, watch->get());
    }
    if (!stopping_.load()) co_await wait();
  }
}

}  // namespace quaylock::core
