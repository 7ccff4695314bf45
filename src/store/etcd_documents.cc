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
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/offload.h"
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

size_t slot(DocumentKind kind) { return static_cast<size_t>(kind); }

EtcdKeyState stateOf(const etcd::RangeResult& read) {
  if (read.kvs.empty()) return {.exists = false, .revision = read.revision};
  return {
      .exists = true, .revision = read.kvs.front().mod_revision, .value = read.kvs.front().value};
}

// One of the two keys as the store's document. The store calls it with its
// writer mutex held; the watch changes only what EtcdDocuments keeps.
class EtcdDocument : public Document {
 public:
  EtcdDocument(EtcdDocuments& owner, DocumentKind kind)
      : owner_(owner), kind_(kind), name_("etcd " + owner.key(kind)) {}

  const std::string& name() const override { return name_; }
  std::string where() const override { return "key " + owner_.key(kind_) + " in etcd"; }

  // From memory: the watch keeps the key's last state.
  Result<Read> read(bool always) override {
    EtcdKeyState now = owner_.latest(kind_);
    if (!always && seen_ && now.exists == seen_->exists && now.revision == seen_->revision) {
      return Read{.changed = false};
    }
    Read out{.missing = !now.exists, .bytes = now.value};
    seen_ = std::move(now);
    seen_->value.clear();  // only its version matters from here on
    return out;
  }

  Status write(std::string_view bytes) override {
    conflicted_ = false;
    if (std::string cause = owner_.unavailable(); !cause.empty()) {
      return fail(std::string(kUnavailable) + cause);
    }
    const std::string& key = owner_.key(kind_);
    const bool existed = seen_ && seen_->exists;
    const int64_t read_at = seen_ ? seen_->revision : 0;
    etcd::Txn txn{.compare = {existed ? etcd::Compare::modRevision(key, read_at)
                                      : etcd::Compare::absent(key)},
                  .success = {etcd::Op::put(key, std::string(bytes))},
                  .failure = {etcd::Op::get(key)}};
    etcd::Connection& etcd = owner_.connection();
    Result<etcd::TxnResult> done = etcd.run(etcd.client().txn(std::move(txn)));
    if (!done) {
      // The transaction may have been done before the member went away:
      // what is stored now tells. Only this content is taken for done.
      Result<etcd::RangeResult> now = etcd.run(etcd.client().range(key));
      if (now) {
        EtcdKeyState state = stateOf(*now);
        const bool mine = state.exists && state.value == bytes && state.revision > read_at;
        owner_.offer(kind_, state);
        if (mine) {
          state.value.clear();
          seen_ = std::move(state);
          return {};
        }
      }
      return fail(std::string(kUnavailable) + done.error().message);
    }
    if (done->succeeded) {
      EtcdKeyState written{.exists = true, .revision = done->revision, .value = std::string(bytes)};
      owner_.offer(kind_, std::move(written));
      seen_ = EtcdKeyState{.exists = true, .revision = done->revision};
      return {};
    }
    // Another writer was first: its content is the key's now.
    EtcdKeyState winner{.exists = false, .revision = done->revision};
    if (!done->results.empty() && !done->results.front().kvs.empty()) {
      const etcd::KeyValue& kv = done->results.front().kvs.front();
      winner = {.exists = true, .revision = kv.mod_revision, .value = kv.value};
    }
    owner_.offer(kind_, std::move(winner));
    conflicted_ = true;
    return fail(name_ + " was changed by another writer");
  }

  bool conflicted() const override { return conflicted_; }
  std::string unavailable() const override { return owner_.unavailable(); }

 private:
  EtcdDocuments& owner_;
  const DocumentKind kind_;
  const std::string name_;
  // The version last read or written (its value dropped); none before.
  std::optional<EtcdKeyState> seen_;
  bool conflicted_ = false;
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

EtcdDocuments::EtcdDocuments(etcd::Connection& connection, std::string prefix)
    : connection_(connection),
      prefix_(std::move(prefix)),
      keys_{prefix_ + std::string(kEtcdKeyNames[0]), prefix_ + std::string(kEtcdKeyNames[1])},
      notifier_(std::make_shared<Notifier>()) {}

EtcdDocuments::~EtcdDocuments() { stopWatching(); }

std::unique_ptr<Document> EtcdDocuments::document(DocumentKind kind) {
  return std::make_unique<EtcdDocument>(*this, kind);
}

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
                            etcd::Op::get(key(DocumentKind::kSettings))}};
  Result<etcd::TxnResult> read = co_await connection_.client().txn(std::move(txn));
  if (!read) co_return std::unexpected(read.error());
  if (read->results.size() != 2) co_return fail("etcd: the read of both keys answered oddly");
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
  for (;;) {
    if (reread) {
      Result<int64_t> read = co_await readKeys();
      if (read) {
        from = *read + 1;
        reread = false;
        notify();
      } else {
        setUnavailable(read.error().message);
      }
    }
    if (!reread) {
      Result<std::unique_ptr<etcd::Watch>> watch = co_await client.watch(prefix_, true, from);
      if (watch) {
        setUnavailable({});
        pause = kFirstPause;
        for (;;) {
          Result<etcd::WatchBatch> batch = co_await (*watch)->next();
          if (!batch) {
            log::line("policy store: the watch ended (" + batch.error().message +
                      "); reading the keys again");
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
      } else {
        log::line("policy store: cannot watch the keys (" + watch.error().message +
                  "); reading them again");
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

}  // namespace quaylock::store
