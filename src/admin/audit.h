// The audit trail: one JSON line for every change to the policy or the
// settings, whoever made it, and for every sign-in attempt, appended to a
// file (audit.log in the data directory, or AUDIT_LOG; "-" turns it off).
//
// A line holds, in this order: "time" (UTC, milliseconds, "Z"), "actor"
// ("admin", "token:<proxy>", "self-service:<proxy>", "file", "etcd",
// "expiry" or "anonymous"),
// "source" (the client address as resolved; empty for "file"), "action",
// and when they apply "proxy", "before", "after", "result" and "count" (the
// attempts a line of refused sign-ins sums up). No line ever holds a token,
// a password or a session identifier: a changed token is written as a word
// ("rotated").
//
// The file is opened on the first line to write, append-only and created
// with mode 0600, and closed by reopen() so that the next line goes to a
// file of that name again (a rotation that renamed it). Lines are written
// whole, one at a time. A line that cannot be written is logged (at most
// once a minute) and the change it records stands: it is stored already.
//
// With a replica (several instances sharing one store), every line but
// those of the actor "etcd" (changes another instance made, seen by every
// instance) is also handed to it, whether or not the file is on, and the
// console reads the trail from there, so that it shows the changes of
// every instance once each.
#ifndef QUAYLOCK_ADMIN_AUDIT_H_
#define QUAYLOCK_ADMIN_AUDIT_H_

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "base/time.h"
#include "json/write.h"

namespace quaylock::admin {

// The actions, a fixed set.
namespace action {
inline constexpr std::string_view kRuleAdd = "rule.add";
inline constexpr std::string_view kRuleRemove = "rule.remove";
inline constexpr std::string_view kIPAdd = "ip.add";
inline constexpr std::string_view kIPRemove = "ip.remove";
inline constexpr std::string_view kIPExpire = "ip.expire";
inline constexpr std::string_view kSwitchSet = "switch.set";
inline constexpr std::string_view kCountriesSet = "countries.set";
inline constexpr std::string_view kTokenRotate = "token.rotate";
inline constexpr std::string_view kSettingsSet = "settings.set";
inline constexpr std::string_view kPolicyReload = "policy.reload";
inline constexpr std::string_view kSettingsReload = "settings.reload";
inline constexpr std::string_view kPolicyMigrate = "policy.migrate";
inline constexpr std::string_view kSelfServiceAdd = "selfservice.add";
inline constexpr std::string_view kSelfServiceRemove = "selfservice.remove";
inline constexpr std::string_view kRuleSelfService = "rule.selfservice";
inline constexpr std::string_view kSignin = "signin";
inline constexpr std::string_view kSigninFailed = "signin.failed";
inline constexpr std::string_view kSigninRefused = "signin.refused";
// A sign-in ban lifted by an administrator.
inline constexpr std::string_view kSigninUnban = "signin.unban";
}  // namespace action

struct AuditEntry {
  std::string actor;
  std::string source;
  std::string action;
  std::string proxy;                         // empty: no one proxy concerned
  std::optional<boost::json::value> before;  // absent: left out
  std::optional<boost::json::value> after;
  std::string result;  // empty: left out
  uint64_t count = 0;  // the attempts a line stands for, when more than its own; 0: left out
};

// 2024-05-01T08:00:00.500Z
std::string auditTime(Time t);

// The JSON line of an entry, without its newline.
std::string auditLine(const AuditEntry& entry, Time t);

// Writes a value with every object's keys in the order they were put in
// (Writer::value sorts them), so an entry reads back as it was written.
void writeInOrder(json::Writer& w, const boost::json::value& value);

// The log line of a change: its action, who made it from where, the proxy
// and the values changed, texts quoted. Long lists are shortened.
std::string changeLogText(const AuditEntry& entry);

// Where audit lines are also kept, for every instance to read.
class AuditReplica {
 public:
  virtual ~AuditReplica() = default;
  // Keeps the line written at `t`; starts the work and returns at once.
  virtual void append(std::string line, Time t) = 0;
  // The newest `limit` lines kept, newest first; fails when they cannot be
  // read (the message says why).
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> newest(size_t limit) = 0;
};

class AuditLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `path` empty or "-": off (lines are dropped). `now` (for the once-a-
  // minute failure line) defaults to the steady clock.
  explicit AuditLog(std::string path, Clock now = {});
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Hands every line from now on to `replica` too (null: none); set before
  // the log is used.
  void setReplica(AuditReplica* replica) { replica_ = replica; }
  AuditReplica* replica() const { return replica_; }

  // Appends the entry's line with the current time; false when it could not
  // be written (then logged, at most once a minute).
  bool append(const AuditEntry& entry);
  // Closes the file; the next line opens the path again.
  void reopen();
  // Changes recorded so far (lines of every action but the sign-ins'), by
  // action, for metrics: f(action, count).
  template <class F>
  void forEachChange(F&& f) const {
    changes_.forEach(
        [&](const std::string& action, const metrics::Counters<1>& n) { f(action, n.value(0)); });
  }

 private:
  bool writeLocked(std::string_view text) REQUIRES(mu_);

  const std::string path_;
  Clock now_;
  AuditReplica* replica_ = nullptr;
  metrics::CountersByName<1> changes_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::optional<std::chrono::steady_clock::time_point> last_failure_log_ GUARDED_BY(mu_);
};

// A change: the audit line (when `audit` is given and on) and a log line.
void recordChange(AuditLog* audit, const AuditEntry& entry);
// A sign-in attempt: the audit line, and a log line for a success (the
// sign-in regulation logs failures and refusals itself).
void recordSignin(AuditLog* audit, const AuditEntry& entry);

// The last lines of a file, newest first, read from its end in blocks.
struct Tail {
  std::vector<std::string> lines;
  size_t bytes_read = 0;
};
// Up to `limit` lines; a missing file has none. Empty lines are passed over.
Result<Tail> readLastLines(const std::string& path, size_t limit);

// The entries of the newest `limit` lines of the audit file, newest first;
// a line that is not a JSON object is passed over.
Result<std::vector<boost::json::value>> lastEntries(const std::string& path, size_t limit);
// The same of lines read elsewhere.
std::vector<boost::json::value> entriesOf(const std::vector<std::string>& lines);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_AUDIT_H_
