/*
 * Keeps a bounded audit trail in etcd. A line given to append() gets its key at once and goes
 * through the channel to queueLine(), where a single writer takes lines off the queue for
 * putLine() to store and trim. The queue and the writer flag are touched on the etcd thread alone,
 * so they have no lock. newest() takes the other direction, hopping to that thread to read.
 */
#include "replica/audit.h"

#include <algorithm>
#include <cstdio>

#include "base/offload.h"
#include "etcd/client.h"

namespace quaylock::replica {
namespace asio = boost::asio;
namespace {

// Oldest keys deleted by one write at most.
constexpr size_t kTrimBatch = 16;

}  // namespace

std::string auditKey(std::string_view prefix, Time t, std::string_view instance, uint64_t n) {
  const int64_t micros = t.seconds * 1'000'000 + t.nanos / 1'000;
  char digits[48];
  // Zero padding makes byte order the same as time order: 5 s and 1,500 ns give 5000001 µs, padded
  // to 00000000000005000001. A time before 1970 becomes 0, since a minus sign would upset the
  // sorting.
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

std::vector<std::string> keysToTrim(int64_t count, const std::vector<etcd::KeyValue>& oldest,
                                    size_t keep, size_t batch) {
  std::vector<std::string> out;
  if (count <= static_cast<int64_t>(keep)) return out;
  // Cannot wrap, as the count is above the bound here. With 10,050 lines and 10,000 to keep, 50
  // are over and a batch of 16 removes 16; with 10,003, just 3 go.
  const size_t over = static_cast<size_t>(count - static_cast<int64_t>(keep));
  const size_t n = std::min({over, batch, oldest.size()});
  for (size_t i = 0; i < n; ++i) out.push_back(oldest[i].key);
  return out;
}

AuditTrail::AuditTrail(Channel& channel, size_t history)
    : channel_(channel), history_(history), prefix_(channel.prefix() + "audit/") {}

void AuditTrail::append(std::string line, Time t) {
  channel_.detach(
      health_,
      queueLine(auditKey(prefix_, t, channel_.instance(), channel_.nextNumber()), std::move(line)));
}

asio::awaitable<void> AuditTrail::queueLine(std::string key, std::string line) {
  // Needs its own bound: work that finds a writer running ends once its line is queued, so the
  // channel's count of pending work no longer covers that line.
  if (lines_.size() >= kMaxPending) {
    health_.report(fail("too many writes waiting for etcd"));
    co_return;
  }
  lines_.emplace_back(std::move(key), std::move(line));
  if (writing_lines_) co_return;
  // Nothing suspends between the test and this, so two writers cannot start.
  writing_lines_ = true;
  while (!lines_.empty() && !channel_.stopping()) {
    auto [next_key, next_line] = std::move(lines_.front());
    lines_.pop_front();
    co_await putLine(std::move(next_key), std::move(next_line));
  }
  writing_lines_ = false;
}

asio::awaitable<void> AuditTrail::putLine(std::string key, std::string line) {
  etcd::Client& client = channel_.client();
  Result<int64_t> put = co_await client.put(std::move(key), std::move(line));
  if (!put) {
    health_.report(Status(std::unexpected(put.error())));
    co_return;
  }
  // The count of every line kept, and the oldest few.
  Result<etcd::RangeResult> oldest = co_await client.range(prefix_, true, kTrimBatch);
  if (!oldest) {
    health_.report(Status(std::unexpected(oldest.error())));
    co_return;
  }
  std::vector<std::string> trim = keysToTrim(oldest->count, oldest->kvs, history_, kTrimBatch);
  if (!trim.empty()) {
    etcd::Txn txn;
    for (std::string& k : trim) txn.success.push_back(etcd::Op::remove(std::move(k)));
    Result<etcd::TxnResult> done = co_await client.txn(std::move(txn));
    if (!done) {
      health_.report(Status(std::unexpected(done.error())));
      co_return;
    }
  }
  // Reached when the put, the count and any trim all worked; a failed trim is reported although
  // the line itself is stored.
  health_.report(Status());
}

asio::awaitable<Result<etcd::RangeResult>> AuditTrail::readNewest(size_t limit) {
  co_return co_await channel_.client().range(prefix_, true, static_cast<int64_t>(limit),
                                             /*last_first=*/true);
}

asio::awaitable<Result<std::vector<std::string>>> AuditTrail::newest(size_t limit) {
  // The client may be used on the etcd thread only, so the read runs there whichever executor the
  // caller is on.
  Result<etcd::RangeResult> read = co_await awaitOn(channel_.executor(), readNewest(limit));
  if (!read) co_return std::unexpected(read.error());
  std::vector<std::string> lines;
  lines.reserve(read->kvs.size());
  for (etcd::KeyValue& kv : read->kvs) lines.push_back(std::move(kv.value));
  co_return lines;
}

}  // namespace quaylock::replica
