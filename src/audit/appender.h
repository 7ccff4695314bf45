// The audit file, and the queue in front of it that keeps io threads off
// the disk.
//
// The file (audit.log in the data directory, or AUDIT_LOG; "-" turns it off)
// is opened on the first line to write, append-only and created with mode
// 0600, and closed by reopen() so that the next line goes to a file of that
// name again (a rotation that renamed it). Lines are written whole, one at a
// time. A line that cannot be written is logged (at most once a minute) and
// the change it records stands: it is stored already.
//
// Writing blocks on the disk, so it happens on a blocking-work thread:
// append() only queues the line, and one writer at a time drains the queue
// there, in the order the lines were queued. written() waits, without
// holding its thread, until the lines queued before it are in the file: a
// reply that follows a change is sent once its line is there. At most
// kMaxWaiting lines (unless told otherwise) wait; a line beyond them is
// dropped, counted and logged (at most once a minute). The destructor waits
// until the queue is drained, so that a stop loses no line.
//
// Thread safety: append(), written() and reopen() may be called from any
// thread; setReplica() before the log is used.
//
// With a replica (several instances sharing one store), every line but
// those of the actor "etcd" (changes another instance made, seen by every
// instance) is also handed to it, whether or not the file is on, and the
// console reads the trail from there, so that it shows the changes of
// every instance once each.
#ifndef QUAYLOCK_AUDIT_APPENDER_H_
#define QUAYLOCK_AUDIT_APPENDER_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/line.h"
#include "base/error.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "base/time.h"

namespace quaylock::audit {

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

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The file itself, as the writer uses it: every call blocks on the disk.
// One caller at a time.
class AuditFile {
 public:
  // `now` (for the once-a-minute failure line) defaults to the steady clock.
  explicit AuditFile(std::string path, Clock now = {});
  ~AuditFile();
  AuditFile(const AuditFile&) = delete;
  AuditFile& operator=(const AuditFile&) = delete;

  // Appends `text` (whole lines, newlines included); false when it could not
  // be written (then logged, at most once a minute).
  bool write(std::string_view text);
  // Closes the file; the next line opens the path again.
  void reopen();

 private:
  const std::string path_;
  Clock now_;
  int fd_ = -1;
  std::optional<std::chrono::steady_clock::time_point> last_failure_log_;
};

class AuditLog {
 public:
  // Lines that may wait for the disk at once.
  static constexpr size_t kMaxWaiting = 65'536;

  // `path` empty or "-": off (lines are dropped). `now` (for the once-a-
  // minute failure lines) defaults to the steady clock, `writer` (where the
  // queue is drained; it must run until the log goes) to the blocking-work
  // threads.
  explicit AuditLog(std::string path, Clock now = {}, size_t max_waiting = kMaxWaiting,
                    boost::asio::any_io_executor writer = {});
  // Waits until every queued line is written.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Hands every line from now on to `replica` too (null: none); set before
  // the log is used.
  void setReplica(AuditReplica* replica) { replica_ = replica; }
  AuditReplica* replica() const { return replica_; }

  // Queues the entry's line, with the current time, for the file and hands
  // it to the replica; never waits on the disk. False when it was dropped:
  // too many lines wait already (then logged, at most once a minute).
  bool append(const AuditEntry& entry);
  // Completes, on the caller's executor, once the lines queued before it are
  // written (or found unwritable); at once when none wait.
  boost::asio::awaitable<void> written();
  // Closes the file once the lines queued before are written; the next line
  // opens the path again.
  void reopen();
  // Lines dropped so far because too many waited.
  uint64_t dropped() const;
  // Changes recorded so far (lines of every action but the sign-ins'), by
  // action, for metrics: f(action, count).
  template <class F>
  void forEachChange(F&& f) const {
    changes_.forEach(
        [&](const std::string& action, const metrics::Counters<1>& n) { f(action, n.value(0)); });
  }

 private:
  // One piece of the writer's work: a line to write, a reopen, or a waiter
  // to wake once what was queued before it is done.
  struct Job {
    std::string line;
    bool reopen = false;
    std::function<void()> wake;
  };
  // Queues a job and starts the writer unless it runs already.
  void pushLocked(Job job) REQUIRES(mu_);
  // The writer: runs the jobs in order until none are left.
  void drain();

  const std::string path_;
  const size_t max_waiting_;
  Clock now_;
  const boost::asio::any_io_executor writer_;
  AuditReplica* replica_ = nullptr;
  metrics::CountersByName<1> changes_;
  AuditFile file_;  // the writer's alone
  mutable base::Mutex mu_;
  std::condition_variable_any idle_;  // the writer stopped
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  size_t waiting_lines_ GUARDED_BY(mu_) = 0;  // lines among jobs_
  bool draining_ GUARDED_BY(mu_) = false;     // a writer is started
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_log_ GUARDED_BY(mu_);
};

// A change: the audit line (when `audit` is given and on) and a log line.
void recordChange(AuditLog* audit, const AuditEntry& entry);
// A sign-in attempt: the audit line, and a log line for a success (the
// sign-in regulation logs failures and refusals itself).
void recordSignin(AuditLog* audit, const AuditEntry& entry);

}  // namespace quaylock::audit

#endif  // QUAYLOCK_AUDIT_APPENDER_H_
