// The audit trail, shared through etcd by every instance: each line kept as
//
//   audit/<UTC microseconds, 20 digits>-<instance>-<n>
//
// so that the keys sort by time, then by writer; the writer deletes the
// oldest beyond the history bound. When etcd cannot be reached, audit
// lines are still written to the log and the audit file.
//
// Thread safety: append() may be called from any thread and returns at
// once; the lines are written in order by one writer on the etcd thread.
// newest() may be awaited on any executor.
#ifndef QUAYLOCK_REPLICA_AUDIT_H_
#define QUAYLOCK_REPLICA_AUDIT_H_

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/appender.h"
#include "base/error.h"
#include "base/time.h"
#include "etcd/types.h"
#include "replica/channel.h"

namespace quaylock::replica {

inline constexpr size_t kAuditHistory = 10'000;

// An audit line's key under `prefix`: sorts by time, then by writer.
std::string auditKey(std::string_view prefix, Time t, std::string_view instance, uint64_t n);

// The keys to delete so that at most `keep` are left, of `count` in all
// whose oldest (first in key order) are `oldest`: at most `batch` of them,
// so that one write does a bounded amount of trimming.
std::vector<std::string> keysToTrim(int64_t count, const std::vector<etcd::KeyValue>& oldest,
                                    size_t keep, size_t batch);

class AuditTrail final : public audit::AuditReplica {
 public:
  // `channel` must outlive the work started here; at most `history` lines
  // are kept.
  explicit AuditTrail(Channel& channel, size_t history = kAuditHistory);

  // audit::AuditReplica
  void append(std::string line, Time t) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> newest(size_t limit) override;

 private:
  // Queues an audit line and, unless a writer runs already, writes the
  // queue out one line at a time: lines written all at once could land out
  // of order, and the trim, which drops the first keys it finds, would then
  // keep an old line in place of a newer one.
  boost::asio::awaitable<void> queueLine(std::string key, std::string line);
  boost::asio::awaitable<void> putLine(std::string key, std::string line);
  boost::asio::awaitable<Result<etcd::RangeResult>> readNewest(size_t limit);

  Channel& channel_;
  const size_t history_;
  const std::string prefix_;  // of the lines' keys
  WriteHealth health_{"audit trail", "audit lines are still written to the log and the audit file"};
  // Lines not yet written, and whether a writer runs (etcd thread only).
  std::deque<std::pair<std::string, std::string>> lines_;
  bool writing_lines_ = false;
};

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_AUDIT_H_
