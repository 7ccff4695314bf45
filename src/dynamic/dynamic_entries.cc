/*
 * Runs one worker thread that reacts to three things: a published snapshot, a DNS answer and the
 * clock. The callbacks of the store and the resolver just raise a flag under mu_ and wake the
 * thread, which does the work with mu_ released. Each turn of run() passes new answers to the
 * store, takes a snapshot, updates the watched names and lets step() handle expiry and say how
 * long to sleep. Work that publishes raises a flag again, so the thread sleeps once nothing new
 * has come.
 */
#include "dynamic/dynamic_entries.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "dns/name.h"
#include "dynamic/expiry.h"

namespace quaylock::dynamic {
namespace {

// After a sweep that could not be stored.
constexpr std::chrono::seconds kSweepRetry{5};
// How long before its end a self-service entry is told of as expiring.
constexpr int64_t kExpiringNotice = 24 * 3600;

std::chrono::system_clock::time_point wallPoint(Time t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos)));
}

// Every DNS name entry of the rules' lists and the admin list, by key.
std::set<std::string> namesOf(const store::State& policy) {
  std::set<std::string> names;
  auto collect = [&](const store::AllowEntries& entries) {
    for (const store::AllowEntry& e : entries) {
      if (dns::isHostname(e.ip)) names.insert(dns::nameKey(e.ip));
    }
  };
  // Rules and settings that are not dynamic() are passed over whole; the set merges a name that
  // several lists hold.
  for (const auto& [name, rule] : policy.rules()) {
    if (rule && rule->dynamic()) collect(rule->rule().ips);
  }
  if (policy.settings().dynamic()) collect(policy.settings().settings().admin_ips);
  return names;
}

}  // namespace

class DynamicEntries::Impl {
 public:
  Impl(store::Store& store, audit::AuditLog* audit) : store_(store), audit_(audit) {}

  // The thread is joined before the publish hook is cleared, as run() uses the store until it
  // ends. After a failed start there is no thread, hence the joinable() check.
  ~Impl() {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    store_.onPublish(nullptr);
  }

  // The resolver is in place before the thread starts, since run() uses resolver_ without a check.
  // An answer that comes sooner just sets answered_, which the first turn picks up. published_ is
  // first raised by hand, so that names already in the store are followed without waiting for a
  // change.
  Status start(dns::Resolver::Options options) {
    Result<std::unique_ptr<dns::Resolver>> resolver =
        dns::Resolver::start(std::move(options), [this] { note(&answered_); });
    if (!resolver) return std::unexpected(resolver.error());
    resolver_ = std::move(*resolver);
    store_.onPublish([this] { note(&published_); });
    // Under mu_ like every note: a reload may publish on another thread by
    // now.
    note(&published_);
    thread_ = std::thread([this] {
      nameThisThread("ql-dynamic");
      run();
    });
    return {};
  }

 private:
  void note(bool* what) {
    {
      base::MutexLock lock(mu_);
      *what = true;
    }
    wake_.notify_one();
  }

  void run() EXCLUDES(mu_) {
    mu_.lock();
    for (;;) {
      if (stopping_) break;
      // Both flags are cleared before their work is done, so one raised meanwhile is seen at the
      // check before the wait and is not lost.
      const bool published = std::exchange(published_, false);
      const bool answered = std::exchange(answered_, false);
      mu_.unlock();
      if (answered) store_.setNames(resolver_->table());
      const store::Snapshot policy = store_.snapshot();
      if (published) follow(*policy);
      const std::chrono::system_clock::time_point next = step(*policy);
      mu_.lock();
      // Checked under the lock that the wait lets go of, so a note() made during step() cannot
      // slip by and leave the thread asleep with work to do.
      if (published_ || answered_ || stopping_) continue;
      if (next == std::chrono::system_clock::time_point::max()) {
        wake_.wait(mu_);
      } else {
        wake_.wait_until(mu_, next);
      }
    }
    // Resolver callbacks take mu_: stop them before leaving.
    mu_.unlock();
    resolver_.reset();
  }

  // Hands the resolver the names the snapshot holds, when they changed.
  void follow(const store::State& policy) {
    std::set<std::string> names = namesOf(policy);
    // A publish that leaves the names as they were stops here, and the resolver is not handed the
    // same list again.
    if (names == watched_) return;
    watched_ = std::move(names);
    resolver_->watch(std::vector<std::string>(watched_.begin(), watched_.end()));
  }

  // Compiles out and sweeps what has expired; answers when to look again.
  std::chrono::system_clock::time_point step(const store::State& policy) {
    const Time now = store_.now();
    const Time next = policy.nextExpiry();
    // The snapshot in hand is out of date after a recompile, so the sweep is left to the next
    // turn, which takes a new one.
    if (!next.isZero() && next <= now) {
      store_.recompile();  // publishes: the loop comes round again
      return std::chrono::system_clock::time_point::max();
    }
    std::chrono::system_clock::time_point wake = std::chrono::system_clock::time_point::max();
    if (policy.holdsExpired()) {
      // The steady clock times the retry, so a change of the system clock does not shift it. A
      // wake-up for another reason within the five seconds skips the sweep, and only the first
      // failure of a run is logged.
      const auto retry_at = std::chrono::steady_clock::now();
      if (retry_at >= sweep_retry_) {
        if (Status swept = sweepExpired(store_, audit_); !swept) {
          if (!sweep_failing_)
            log::line("expired entries not removed yet: " + swept.error().message);
          sweep_failing_ = true;
          sweep_retry_ = retry_at + kSweepRetry;
        } else {
          sweep_failing_ = false;
        }
      }
      if (sweep_failing_) wake = std::chrono::system_clock::now() + kSweepRetry;
    }
    if (!next.isZero()) wake = std::min(wake, wallPoint(next));
    return std::min(wake, tellExpiring(policy, now));
  }

  // Tells once of each self-service entry that expires within a day;
  // answers when the next one comes within a day.
  std::chrono::system_clock::time_point tellExpiring(const store::State& policy, Time now) {
    if (!events::wanted()) return std::chrono::system_clock::time_point::max();
    Time next;
    std::set<std::string> within;
    for (const auto& [name, rule] : policy.rules()) {
      if (!rule) continue;
      for (const store::AllowEntry& e : rule->rule().ips) {
        if (!e.self_service || e.expires_at.isZero() || e.expiredBy(now)) continue;
        // An entry ending at second 200000 is told of from 113600 on; until then that moment is a
        // candidate for the next wake-up.
        const Time notice{.seconds = e.expires_at.seconds - kExpiringNotice};
        if (notice > now) {
          if (next.isZero() || notice < next) next = notice;
          continue;
        }
        // The end is part of the key, so an entry whose expiry is moved is told of again, a day
        // before its new end.
        std::string key = name + '\n' + e.ip + '\n' + std::to_string(e.expires_at.seconds);
        if (!told_.contains(key)) {
          events::emit({.kind = events::Kind::kEntryExpiring,
                        .proxy = name,
                        .address = e.ip,
                        .fields = {{"expires_at", formatRFC3339Seconds(e.expires_at)}}});
        }
        within.insert(std::move(key));
      }
    }
    // Replacing the set drops the keys of entries that were removed or have expired, so it does
    // not grow with time.
    told_ = std::move(within);
    return next.isZero() ? std::chrono::system_clock::time_point::max() : wallPoint(next);
  }

  store::Store& store_;
  audit::AuditLog* const audit_;
  std::unique_ptr<dns::Resolver> resolver_;
  std::set<std::string> watched_;  // on the thread only
  std::set<std::string> told_;     // entries told of as expiring; on the thread only
  bool sweep_failing_ = false;     // on the thread only
  std::chrono::steady_clock::time_point sweep_retry_{};
  base::Mutex mu_;
  std::condition_variable_any wake_;
  bool published_ GUARDED_BY(mu_) = false;
  bool answered_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread thread_;
};

DynamicEntries::DynamicEntries(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DynamicEntries::~DynamicEntries() = default;

Result<std::unique_ptr<DynamicEntries>> DynamicEntries::start(store::Store& store,
                                                              audit::AuditLog* audit,
                                                              dns::Resolver::Options options) {
  auto impl = std::make_unique<Impl>(store, audit);
  if (Status started = impl->start(std::move(options)); !started) {
    return std::unexpected(started.error());
  }
  return std::unique_ptr<DynamicEntries>(new DynamicEntries(std::move(impl)));
}

}  // namespace quaylock::dynamic
