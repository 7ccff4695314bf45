#include "store/etcd_documents.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/offload.h"
#include "json/write.h"
#include "store/codec.h"
#include "store/file_io.h"

namespace quaylock::store {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kUnavailable = "policy store unavailable: ";

// Between attempts to read the keys and watch them again: longer each time
// etcd stays out of reach, up to the most.
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kMostPause{2000};

// How often the watch's member is asked whether it still serves, and how
// long it has to answer: a read it passes to its leader, so a member cut
// off from the others fails it too.
constexpr std::chrono::milliseconds kProbeEvery{1000};
constexpr std::chrono::milliseconds kProbeTimeout{2000};

size_t slot(DocumentKind kind) { return static_cast<size_t>(kind); }

EtcdKeyState stateOf(const etcd::RangeResult& read) {
  if (read.kvs.empty()) return {.exists = false, .revision = read.revision};
  return {
      .exists = true, .revision = read.kvs.front().mod_revision, .value = read.kvs.front().value};
}

// Between tries after a lost race. The first is made again at once: the
// lost transaction brought the winner's version, so the loser is as current
// as the winner and does not lose for want of the watch, as it did when it
// waited for it. After two lost in a row, a random while, longer after
// each, so that instances racing for one key spread their tries out.
std::chrono::microseconds paceAfterConflict(int lost_in_a_row) {
  if (lost_in_a_row < 2) return std::chrono::microseconds(0);
  thread_local std::minstd_rand random(std::random_device{}());
  // 0 to 5 ms after the second, doubling up to 0 to 160 ms.
  const int most_ms = 5 << std::min(lost_in_a_row - 2, 5);
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, most_ms * 1000)(random));
}

// What etcd answered when a request was larger than it takes.
bool tooLarge(const std::string& message) {
  return message.find("request is too large") != std::string::npos;
}

// Both keys as the store's backend. The store calls it with its writer
// mutex held; the watch changes only what EtcdDocuments keeps.
class EtcdBackend : public Backend {
 public:
  explicit EtcdBackend(EtcdDocuments& owner) : owner_(owner) {}

  std::string name(DocumentKind kind) const override { return "etcd " + owner_.key(kind); }
  std::string where(DocumentKind kind) const override {
    return "key " + owner_.key(kind) + " in etcd";
  }

  // From memory: the watch keeps the keys' last state.
  Loaded load(bool always) override {
    Loaded out;
    for (DocumentKind kind : {DocumentKind::kPolicy, DocumentKind::kSettings}) {
      std::optional<EtcdKeyState>& seen = seen_[slot(kind)];
      DocumentRead& read = out.documents[slot(kind)];
      // The revision tells whether it changed; its bytes are copied only then.
      bool exists = false;
      const int64_t revision = owner_.latestRevision(kind, &exists);
      if (!always && seen && exists == seen->exists && revision == seen->revision) {
        read.changed = false;
        continue;
      }
      EtcdKeyState now = owner_.latest(kind);
      read.missing = !now.exists;
      read.bytes = now.value;
      seen = std::move(now);
      seen->value.clear();  // only its version matters from here on
      ++version_;
    }
    out.version = version_;
    return out;
  }

  // Every changed key in one transaction, each compared with the revision
  // last loaded, so that the policy and the settings change together or
  // not at all.
  StoreResult<Version> commit(const Changes& changes, Version expected) override {
    if (expected != version_) {
      return storeFail(StoreErrorKind::kConflict, "the stored policy changed since it was loaded");
    }
    if (std::string cause = owner_.unavailable(); !cause.empty()) {
      return storeFail(StoreErrorKind::kUnavailable, std::string(kUnavailable) + cause);
    }
    struct Write {
      DocumentKind kind;
      const std::string* bytes;
    };
    std::vector<Write> writes;
    if (changes.policy) writes.push_back({DocumentKind::kPolicy, &*changes.policy});
    if (changes.settings) writes.push_back({DocumentKind::kSettings, &*changes.settings});
    etcd::Txn txn;
    for (const Write& w : writes) {
      const std::string& key = owner_.key(w.kind);
      const std::optional<EtcdKeyState>& seen = seen_[slot(w.kind)];
      txn.compare.push_back(seen && seen->exists ? etcd::Compare::modRevision(key, seen->revision)
                                                 : etcd::Compare::absent(key));
      txn.success.push_back(etcd::Op::put(key, *w.bytes));
      txn.failure.push_back(etcd::Op::get(key));
    }
    etcd::Connection& etcd = owner_.connection();
    Result<etcd::TxnResult> done = etcd.run(etcd.client().txn(std::move(txn)));
    if (!done) {
      if (tooLarge(done.error().message)) {
        return storeFail(StoreErrorKind::kTooLarge,
                         "change refused: the policy is larger than etcd accepts in one request (" +
                             done.error().message + ")");
      }
      // No member took the request: nothing was written.
      if (done.error().message.find("no member answered") != std::string::npos) {
        return storeFail(StoreErrorKind::kUnavailable,
                         std::string(kUnavailable) + done.error().message);
      }
      return settle(writes, done.error().message);
    }
    if (done->succeeded) {
      lost_in_a_row_ = 0;
      for (const Write& w : writes) {
        owner_.offer(w.kind, {.exists = true, .revision = done->revision, .value = *w.bytes});
        seen_[slot(w.kind)] = EtcdKeyState{.exists = true, .revision = done->revision};
      }
      return ++version_;
    }
    // Another writer was first: its content is the keys' now.
    for (size_t i = 0; i < writes.size(); ++i) {
      EtcdKeyState winner{.exists = false, .revision = done->revision};
      if (i < done->results.size() && !done->results[i].kvs.empty()) {
        const etcd::KeyValue& kv = done->results[i].kvs.front();
        winner = {.exists = true, .revision = kv.mod_revision, .value = kv.value};
      }
      owner_.offer(writes[i].kind, std::move(winner));
    }
    StoreError lost{StoreErrorKind::kConflict, "the stored policy was changed by another writer",
                    paceAfterConflict(++lost_in_a_row_)};
    return std::unexpected(std::move(lost));
  }

  std::string unavailable() const override { return owner_.unavailable(); }

 private:
  // The transaction may have been done before the member went away: what
  // is stored now tells. Done when every key holds what was written, at a
  // later revision than the one it was made on. Otherwise it cannot be
  // told: it may be pending still, or have been done and then overwritten
  // by another writer whose change was made on it.
  template <class Writes>
  StoreResult<Version> settle(const Writes& writes, const std::string& cause) {
    etcd::Connection& etcd = owner_.connection();
    std::vector<EtcdKeyState> found;
    for (const auto& w : writes) {
      Result<etcd::RangeResult> now = etcd.run(etcd.client().range(owner_.key(w.kind)));
      if (!now) {
        return storeFail(
            StoreErrorKind::kUnknownOutcome,
            "etcd did not tell whether it was stored: " + cause + "; then " + now.error().message);
      }
      found.push_back(stateOf(*now));
    }
    bool mine = true;
    for (size_t i = 0; i < writes.size(); ++i) {
      const std::optional<EtcdKeyState>& seen = seen_[slot(writes[i].kind)];
      const int64_t read_at = seen ? seen->revision : 0;
      mine = mine && found[i].exists && found[i].value == *writes[i].bytes &&
             found[i].revision > read_at && found[i].revision == found.front().revision;
    }
    for (size_t i = 0; i < writes.size(); ++i) owner_.offer(writes[i].kind, found[i]);
    if (!mine) {
      return storeFail(StoreErrorKind::kUnknownOutcome,
                       "etcd did not tell whether it was stored: " + cause);
    }
    lost_in_a_row_ = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      seen_[slot(writes[i].kind)] = EtcdKeyState{.exists = true, .revision = found[i].revision};
    }
    return ++version_;
  }

  EtcdDocuments& owner_;
  // The version of each key last loaded or written (its value dropped);
  // none before.
  std::array<std::optional<EtcdKeyState>, 2> seen_;
  Version version_ = 1;
  int lost_in_a_row_ = 0;
};

}  // namespace

// Calls of the store's reload, on a blocking-work thread: the etcd thread
// must never wait for the store's writer mutex, whose holder may be waiting
// for the etcd thread.
struct EtcdDocuments::Notifier {
  std::mutex mu;
  std::function<void()> changed;  // guarded by mu; null once stopped
  std::atomic<bool> queued{false};
};

// One watch's probing, shared by the watch loop and the probe loop (both on
// the etcd thread).
struct EtcdDocuments::Probing {
  Probing(asio::any_io_executor executor, std::shared_ptr<etcd::Watch> w)
      : timer(executor), watch(std::move(w)) {}
  asio::steady_timer timer;
  std::shared_ptr<etcd::Watch> watch;
  bool done = false;      // the watch ended: probe no more
  bool silenced = false;  // the probe ended it
};

EtcdDocuments::EtcdDocuments(etcd::Connection& connection, std::string prefix)
    : connection_(connection),
      prefix_(std::move(prefix)),
      keys_{prefix_ + std::string(kEtcdKeyNames[0]), prefix_ + std::string(kEtcdKeyNames[1])},
      notifier_(std::make_shared<Notifier>()) {}

EtcdDocuments::~EtcdDocuments() { stopWatching(); }

std::unique_ptr<Backend> EtcdDocuments::backend() { return std::make_unique<EtcdBackend>(*this); }

EtcdKeyState EtcdDocuments::latest(DocumentKind kind) const {
  std::lock_guard lock(mu_);
  return latest_[slot(kind)];
}

bool EtcdDocuments::offer(DocumentKind kind, EtcdKeyState state) {
  std::lock_guard lock(mu_);
  EtcdKeyState& known = latest_[slot(kind)];
  if (state.revision <= known.revision) return false;
  // Still missing: nothing to tell the store.
  if (!state.exists && !known.exists && known.revision != 0) return false;
  known = std::move(state);
  return true;
}

int64_t EtcdDocuments::latestRevision(DocumentKind kind, bool* exists) const {
  std::lock_guard lock(mu_);
  *exists = latest_[slot(kind)].exists;
  return latest_[slot(kind)].revision;
}

std::optional<Time> EtcdDocuments::staleSince() const {
  std::lock_guard lock(mu_);
  return stale_since_;
}

bool EtcdDocuments::staleLongerThan(std::chrono::seconds bound) const {
  const int64_t since = stale_since_steady_.load();
  if (since == 0) return false;
  const std::chrono::steady_clock::duration stale =
      std::chrono::steady_clock::now().time_since_epoch() -
      std::chrono::steady_clock::duration(since);
  return stale > bound;
}

void EtcdDocuments::markStale(const std::string& cause, Time since) {
  {
    std::lock_guard lock(mu_);
    if (stale_since_) return;
    stale_since_ = since;
    // As long ago on the steady clock, which decisions read.
    const Time now = Time::now();
    const std::chrono::nanoseconds ago = std::chrono::seconds(now.seconds - since.seconds) +
                                         std::chrono::nanoseconds(now.nanos - since.nanos);
    const auto steady = std::chrono::steady_clock::now().time_since_epoch() -
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::max(ago, std::chrono::nanoseconds(0)));
    stale_since_steady_.store(std::max<int64_t>(1, steady.count()));
  }
  log::line("policy may be stale since " + formatRFC3339Seconds(since) + ": " + cause +
            "; decisions go on with the policy in force while the keys are read again");
}

void EtcdDocuments::markCurrent(const std::string& member) {
  std::optional<Time> since;
  {
    std::lock_guard lock(mu_);
    since.swap(stale_since_);
    stale_since_steady_.store(0);
  }
  if (!since) return;
  const int64_t seconds = std::max<int64_t>(0, Time::now().seconds - since->seconds);
  log::line("policy current again: watching etcd " + member + " after " + std::to_string(seconds) +
            " s in which it may have been stale");
}

std::string EtcdDocuments::unavailable() const {
  std::lock_guard lock(mu_);
  return unavailable_;
}

void EtcdDocuments::setUnavailable(std::string cause) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = unavailable_.empty() != cause.empty();
    unavailable_ = cause;
  }
  if (!changed) return;
  if (cause.empty()) {
    log::line("policy store available again: changes are taken again");
  } else {
    log::line(std::string(kUnavailable) + cause +
              "; decisions go on with the policy in force, changes are refused until it is back");
  }
}

awaitable<Result<int64_t>> EtcdDocuments::readKeys() {
  // Both keys in one transaction, so both are seen at one revision: two
  // reads could see the policy missing and then the settings another
  // instance imported together with it.
  etcd::Txn txn{.success = {etcd::Op::get(key(DocumentKind::kPolicy)),
                            etcd::Op::get(key(DocumentKind::kSettings)),
                            etcd::Op::get(layoutKey())}};
  Result<etcd::TxnResult> read = co_await connection_.client().txn(std::move(txn));
  if (!read) co_return std::unexpected(read.error());
  if (read->results.size() != 3) co_return fail("etcd: the read of both keys answered oddly");
  {
    std::lock_guard lock(mu_);
    layout_ = read->results[2].kvs.empty() ? std::optional<std::string>()
                                           : std::optional(read->results[2].kvs.front().value);
  }
  for (DocumentKind kind : {DocumentKind::kPolicy, DocumentKind::kSettings}) {
    etcd::RangeResult range{.revision = read->revision,
                            .kvs = std::move(read->results[slot(kind)].kvs)};
    offer(kind, stateOf(range));
  }
  co_return read->revision;
}

namespace {

// A file to import, checked the way a start checks it.
struct Found {
  DocumentKind kind;
  std::string path;
  std::string bytes;
};

Result<std::optional<Found>> readForImport(DocumentKind kind, const std::string& path) {
  FileId id;
  Result<FileRead> file = readRegularFile(path, &id);
  if (!file) return std::unexpected(file.error());
  if (file->missing) return std::optional<Found>();
  std::string unusable;
  if (kind == DocumentKind::kPolicy) {
    if (auto rules = decodePolicyFile(file->bytes); !rules) unusable = rules.error().message;
  } else {
    if (auto settings = decodeSettingsFile(file->bytes); !settings) {
      unusable = settings.error().message;
    }
  }
  if (!unusable.empty()) return fail("parse " + path + ": " + unusable);
  return std::optional<Found>(Found{kind, path, std::move(file->bytes)});
}

}  // namespace

Status EtcdDocuments::open(const std::string& policy_file, const std::string& settings_file) {
  Result<int64_t> read = connection_.run(readKeys());
  if (!read) return fail(std::string(kUnavailable) + read.error().message);
  if (Status known = knownLayout(); !known) return known;
  if (!latest(DocumentKind::kPolicy).exists && !latest(DocumentKind::kSettings).exists) {
    std::vector<Found> found;
    for (auto [kind, path] : {std::pair{DocumentKind::kPolicy, &policy_file},
                              std::pair{DocumentKind::kSettings, &settings_file}}) {
      Result<std::optional<Found>> file = readForImport(kind, *path);
      if (!file) return std::unexpected(file.error());
      if (*file) found.push_back(std::move(**file));
    }
    if (!found.empty()) {
      // Both still absent, or another instance imported first.
      etcd::Txn txn{.compare = {etcd::Compare::absent(key(DocumentKind::kPolicy)),
                                etcd::Compare::absent(key(DocumentKind::kSettings))}};
      for (const Found& f : found) txn.success.push_back(etcd::Op::put(key(f.kind), f.bytes));
      Result<etcd::TxnResult> done = connection_.run(connection_.client().txn(std::move(txn)));
      if (!done) return fail(std::string(kUnavailable) + done.error().message);
      for (const Found& f : found) {
        log::line(done->succeeded
                      ? "imported " + f.path + " into etcd key " + key(f.kind)
                      : "not imported " + f.path + ": another instance filled the etcd keys first");
      }
      read = connection_.run(readKeys());
      if (!read) return fail(std::string(kUnavailable) + read.error().message);
    }
  }
  watch_from_ = *read + 1;
  return {};
}

Status EtcdDocuments::knownLayout() const {
  std::lock_guard lock(mu_);
  if (!layout_ || *layout_ == kLayout) return {};
  std::string quoted;
  json::appendQuoted(&quoted, *layout_);
  return fail("etcd key " + layoutKey() + " holds layout " + quoted +
              ", which this version does not know (it keeps the policy as layout " +
              std::string(kLayout) + ")");
}

void EtcdDocuments::watch(std::function<void()> changed) {
  {
    std::lock_guard lock(notifier_->mu);
    notifier_->changed = std::move(changed);
  }
  connection_.spawn(follow(watch_from_));
}

void EtcdDocuments::stopWatching() {
  std::lock_guard lock(notifier_->mu);
  notifier_->changed = nullptr;
}

void EtcdDocuments::notify() {
  if (notifier_->queued.exchange(true)) return;
  asio::post(blockingPool(), [notifier = notifier_] {
    // Cleared first: a change that comes while this runs queues another.
    notifier->queued.store(false);
    std::lock_guard lock(notifier->mu);
    if (notifier->changed) notifier->changed();
  });
}

awaitable<void> EtcdDocuments::follow(int64_t from) {
  etcd::Client& client = connection_.client();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds pause = kFirstPause;
  bool reread = false;
  // When the last watch ended: the policy may be stale from then on if the
  // keys cannot be read again.
  std::optional<Time> lost_at;
  for (;;) {
    if (reread) {
      Result<int64_t> read = co_await readKeys();
      if (read) {
        from = *read + 1;
        reread = false;
        notify();
      } else {
        setUnavailable(read.error().message);
        markStale(read.error().message, lost_at.value_or(Time::now()));
      }
    }
    if (!reread) {
      Result<std::unique_ptr<etcd::Watch>> watch = co_await client.watch(prefix_, true, from);
      if (watch) {
        setUnavailable({});
        markCurrent((*watch)->member());
        lost_at.reset();
        pause = kFirstPause;
        auto probing = std::make_shared<Probing>(timer.get_executor(), std::move(*watch));
        connection_.spawn(probe(probing));
        for (;;) {
          Result<etcd::WatchBatch> batch = co_await probing->watch->next();
          if (!batch) {
            // A silenced watch was logged as the policy going stale.
            if (!probing->silenced) {
              log::line("policy store: the watch ended (" + batch.error().message +
                        "); reading the keys again");
            }
            break;
          }
          bool changed = false;
          for (etcd::Event& event : batch->events) {
            for (DocumentKind kind : {DocumentKind::kPolicy, DocumentKind::kSettings}) {
              if (event.kv.key != key(kind)) continue;
              const bool put = event.type == etcd::Event::Type::kPut;
              changed |= offer(kind, {.exists = put,
                                      .revision = event.kv.mod_revision,
                                      .value = put ? std::move(event.kv.value) : std::string()});
            }
          }
          if (changed) notify();
        }
        probing->done = true;
        probing->timer.cancel();
        lost_at = Time::now();
      } else {
        log::line("policy store: cannot watch the keys (" + watch.error().message +
                  "); reading them again");
        markStale(watch.error().message, lost_at.value_or(Time::now()));
      }
      // A stream that ended may have missed changes (or its revisions were
      // compacted): read the keys again and watch from there.
      reread = true;
      continue;
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, kMostPause);
  }
}

awaitable<void> EtcdDocuments::probe(std::shared_ptr<Probing> probing) {
  etcd::Client& client = connection_.client();
  // Per key: the revision known when a probe found the key changed beyond
  // it; still known at the next probe, the watch has not brought the change.
  std::array<std::optional<int64_t>, 2> behind;
  for (;;) {
    probing->timer.expires_after(kProbeEvery);
    co_await probing->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (probing->done) co_return;
    const std::string member = probing->watch->member();
    const Time asked = Time::now();
    etcd::Txn txn{.success = {etcd::Op::getKeysOnly(key(DocumentKind::kPolicy)),
                              etcd::Op::getKeysOnly(key(DocumentKind::kSettings))}};
    Result<etcd::TxnResult> read = co_await client.readAt(member, std::move(txn), kProbeTimeout);
    if (probing->done) co_return;
    std::string silent;
    if (!read) {
      silent = read.error().message;
    } else if (read->results.size() != 2) {
      silent = "etcd " + member + ": the read of both keys answered oddly";
    } else {
      for (DocumentKind kind : {DocumentKind::kPolicy, DocumentKind::kSettings}) {
        bool known_exists = false;
        const int64_t known = latestRevision(kind, &known_exists);
        const std::vector<etcd::KeyValue>& kvs = read->results[slot(kind)].kvs;
        const bool exists = !kvs.empty();
        const bool changed = exists != known_exists || (exists && kvs.front().mod_revision > known);
        std::optional<int64_t>& was = behind[slot(kind)];
        if (!changed) {
          was.reset();
        } else if (was && *was == known) {
          silent = "etcd " + member + ": the watch has not brought the change of " + key(kind) +
                   " made by revision " + std::to_string(read->revision);
        } else {
          was = known;
        }
      }
    }
    if (silent.empty()) continue;
    markStale(silent, asked);
    probing->silenced = true;
    client.passOver(member);
    probing->watch->cancel();
    co_return;
  }
}

}  // namespace quaylock::store
