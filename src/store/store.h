// The store: the rules and the settings in force as one immutable snapshot
// (store::State), its one writer at a time, and the backend that keeps both
// between runs (store/backend.h: the files, or etcd).
//
// Readers call snapshot() and keep what it answers for the whole request;
// they never wait for a writer or a save. Writers go through update(): the
// edit runs on a draft with the writer mutex held, so a test and the change
// it guards are one atomic step, and a change is in force only once it is
// stored: the draft is written to its document first and published only
// when that succeeded. A failed write leaves what is in force as it was, so
// what is in force always equals what is stored.
#ifndef QUAYLOCK_STORE_STORE_H_
#define QUAYLOCK_STORE_STORE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "store/backend.h"
#include "store/document.h"
#include "store/metrics.h"
#include "store/model.h"
#include "store/state.h"

namespace quaylock::store {

class Store {
 public:
  // Held in memory only: every change is in force at once (tests, tools).
  Store();
  // Kept by the backend; call load() before serving.
  explicit Store(std::unique_ptr<Backend> backend);
  // Kept in two documents (a DocumentBackend).
  Store(std::unique_ptr<Document> policy, std::unique_ptr<Document> settings);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current snapshot. Takes no lock while it is unchanged since this
  // thread last asked (see current_mu_ below).
  Snapshot snapshot() const;

  // Holds the lock that publishing a snapshot takes, for tests that show
  // readers do without it.
  std::unique_lock<base::Mutex> holdPublishLockForTesting() const {
    return std::unique_lock(current_mu_);
  }

  // Reads the settings and then the policy, replacing what the store holds,
  // and migrates every rule. A document that does not exist is empty. One
  // that exists but cannot be read or parsed fails the load with a message
  // naming it ("parse <path>: ..."), and the store stays as it was: an
  // access gate must not start without the rules it was given.
  Status load();

  // Reads again the documents that changed since they were last read or
  // written (both, when `always`) and puts what they hold in force. A
  // document that cannot be used, or has gone, leaves its part of what is
  // in force; each such version is logged once. Blocks on the disk.
  void reload(bool always);

  // Called after a reload put what a document now holds in force, with the
  // state before and after it: on the thread that reloaded (also inside
  // update(), before its edit), with the writer mutex held, so it must not
  // change the store. Set before serving.
  using ReloadObserver = std::function<void(const State& before, const State& after)>;
  void onReload(ReloadObserver observer);

  // Runs edit(Draft&) under the writer mutex, first reloading a
  // document that changed behind the store's back so that the edit applies
  // to what is stored. When the draft changed, commits the documents it
  // touches and then publishes it. Answers what the edit answers (nothing
  // for a void edit), or the backend's error, or a kUnusable refusal when
  // a document to be written holds content that cannot be used (it is left
  // alone). The edit must not wait on the network: every other writer waits
  // for it. With a backend, update() blocks on the disk (or waits for a
  // shared store): call it from a blocking-work thread, or use submit().
  //
  // Changes submitted while a commit is under way are made together, one
  // after another on one draft, and share the next commit (group commit):
  // each is answered only once the commit that holds it is stored. An edit
  // that refuses must leave the draft as it found it (it then changes
  // nothing of the group). When the group's commit is refused for what one
  // change did (a document that cannot be used, a rule too large), each is
  // made again alone, so that only that one is refused.
  //
  // The edit may run more than once. When another instance changed what
  // the draft was made on, nothing is written: their version is put in
  // force (as a reload is) and the edit runs again on a draft of it, up to
  // kMaxCommitAttempts times in all (the backend paces the tries). So an
  // edit must leave what it captured as it found it (copy, never move out
  // of it), and set, not merely add to, whatever it reports besides its
  // result: the last run is the one that counts.
  template <typename F>
  using UpdateResult =
      std::conditional_t<std::is_void_v<std::invoke_result_t<F&, Draft&>>, StoreStatus,
                         StoreResult<std::invoke_result_t<F&, Draft&>>>;

  template <typename F>
  UpdateResult<F> update(F&& edit) {
    Waiting<std::remove_reference_t<F>> waiting(edit);
    enqueue(&waiting);
    return waiting.wait();
  }

  // The same without waiting: done(UpdateResult<F>) is called once, on the
  // store's writer thread, after the commit that holds the change. `edit`
  // must live until then.
  template <typename F, typename Done>
  void submit(F& edit, Done done) {
    enqueue(new Called<F, Done>(edit, std::move(done)));
  }
  static constexpr int kMaxCommitAttempts = 10;

  // Why the documents cannot be reached now (a shared store out of reach):
  // decisions go on with what is in force and every change is refused.
  // Empty while they can, and always for files. Never waits.
  std::string unavailable() const { return backend_ ? backend_->unavailable() : std::string(); }
  // The same for the health banner; none while the documents can be reached.
  std::optional<Outage> outage() const { return backend_ ? backend_->outage() : std::nullopt; }

  // What DNS names stand for from now on: every rule with a name entry (and
  // the admin list) is compiled again and put in force, nothing is written.
  void setNames(std::shared_ptr<const dns::NameTable> names);
  // Compiles again the rules and settings whose entries expire, leaving out
  // those expired by now, and puts them in force; nothing is written (the
  // sweep that removes them from the documents is a change like others).
  void recompile();
  // The clock that expiry is judged by; Time::now by default. Set before
  // use (tests move it by hand).
  void setClock(std::function<Time()> clock);
  Time now() const;
  // Called after every new snapshot is put in force (with the writer mutex
  // held: it must only take note, never change the store). Set before
  // serving.
  void onPublish(std::function<void()> observer);

  // Replace the rules or the settings whole in memory, without writing
  // anything; for stores without documents. The rules are taken as they
  // stand: only reading a document migrates old ones.
  void replaceRules(RuleMap rules);
  void replaceSettings(Settings settings);

  // A document whose stored content cannot be used (a hand edit gone
  // wrong): what it held last stays in force until it is fixed.
  struct Unusable {
    DocumentKind kind;
    std::string name;    // the document's name (a file's path)
    std::string reason;  // why, quoting nothing the document holds
    std::string where;   // Document::where()
  };
  // The documents that cannot be used now, the policy first. Never waits for
  // a reload or a save: a copy kept under a lock of its own.
  std::vector<Unusable> unusable() const;

  // The current snapshot's version, which every publish changes, and when
  // it was published.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  std::chrono::system_clock::time_point changedAt() const {
    return changed_at_.load(std::memory_order_relaxed);
  }

 private:
  // A change waiting for its group.
  class Pending {
   public:
    virtual ~Pending() = default;
    // Runs the edit on the group's draft, keeping what it answers.
    virtual void run(Draft& draft) = 0;
    // The outcome of the commit that held it; the pending is not used
    // afterwards.
    virtual void finish(StoreStatus status) = 0;
  };

  template <typename F>
  class Edit : public Pending {
   public:
    using R = std::invoke_result_t<F&, Draft&>;
    explicit Edit(F& edit) : edit_(edit) {}
    void run(Draft& draft) override {
      if constexpr (std::is_void_v<R>) {
        edit_(draft);
      } else {
        result_.emplace(edit_(draft));
      }
    }

   protected:
    UpdateResult<F> outcome(StoreStatus status) {
      if (!status) return std::unexpected(std::move(status.error()));
      if constexpr (std::is_void_v<R>) {
        return {};
      } else {
        return std::move(*result_);
      }
    }

   private:
    F& edit_;
    struct None {};
    std::optional<std::conditional_t<std::is_void_v<R>, None, R>> result_;
  };

  // A change whose caller waits for it.
  template <typename F>
  class Waiting : public Edit<F> {
   public:
    explicit Waiting(F& edit) : Edit<F>(edit) {}
    void finish(StoreStatus status) override {
      base::MutexLock lock(mu_);
      out_.emplace(this->outcome(std::move(status)));
      cv_.notify_one();
    }
    UpdateResult<F> wait() {
      base::MutexLock lock(mu_);
      while (!out_.has_value()) cv_.wait(mu_);
      return std::move(*out_);
    }

   private:
    base::Mutex mu_;
    std::condition_variable_any cv_;
    std::optional<UpdateResult<F>> out_ GUARDED_BY(mu_);
  };

  // A change whose caller is called back.
  template <typename F, typename Done>
  class Called : public Edit<F> {
   public:
    Called(F& edit, Done done) : Edit<F>(edit), done_(std::move(done)) {}
    void finish(StoreStatus status) override {
      UpdateResult<F> out = this->outcome(std::move(status));
      Done done = std::move(done_);
      delete this;
      done(std::move(out));
    }

   private:
    Done done_;
  };

  // Queues a change, and starts the writer thread that makes the groups
  // when it is not running.
  void enqueue(Pending* change);
  // The writer thread: takes every change queued, makes them as one group,
  // and again, until the store goes.
  void writeGroups() EXCLUDES(queue_mu_, write_mu_);
  // Makes `group` on one draft and commits it; answers the commit's
  // outcome.
  StoreStatus commitGroupLocked(const std::vector<Pending*>& group) REQUIRES(write_mu_);

  // What the store knows of a document's stored content.
  struct Kept {
    // Why the stored content cannot be used; empty while it can.
    std::string unusable;
    // The same, quoting nothing the document holds.
    std::string reason;
    // It existed when last read or written.
    bool present = false;
  };

  void refreshLocked(bool always) REQUIRES(write_mu_);
  Dynamic dynamicLocked() const REQUIRES(write_mu_) { return {.now = now(), .names = names_}; }
  void recompileLocked() REQUIRES(write_mu_);
  // Takes in one loaded document: nullopt when unchanged (or unusable,
  // then logged and noted in `kept`), else its content parsed by `decode`.
  template <typename T, typename D>
  std::optional<T> readLocked(Kept& kept, DocumentKind kind, DocumentRead read, D decode)
      REQUIRES(write_mu_);
  // Commits the documents the draft changed and publishes it. nullopt:
  // another writer changed what the draft was made on, so nothing was
  // written, and the edit is to run again on that writer's version once
  // *pause has passed. On the `last` attempt that fails instead.
  std::optional<StoreStatus> commitLocked(Draft&& draft, bool last,
                                          std::chrono::microseconds* pause) REQUIRES(write_mu_);
  // Waits out a backend's pause between tries without the writer mutex, so
  // that the other writers of this instance go on meanwhile.
  void pauseUnlocked(std::chrono::microseconds pause) REQUIRES(write_mu_);
  Kept& keptOf(DocumentKind kind) REQUIRES(write_mu_) {
    return kind == DocumentKind::kPolicy ? policy_ : settings_;
  }
  // With `patch`, `rules` holds only the names that changed, a name without
  // a rule being removed; else every rule.
  void installLocked(std::optional<RuleMap> rules, std::optional<Settings> settings,
                     bool patch = false) REQUIRES(write_mu_);
  // Takes in the rules a backend that keeps each rule apart loaded: what
  // changed, as installLocked's patch (every rule when `read` holds them
  // all), or nullopt when nothing did. A rule whose record cannot be used
  // keeps its last good form and is noted in bad_rules_.
  std::optional<RuleMap> readRulesLocked(DocumentRead read) REQUIRES(write_mu_);
  // Copies what unusable() tells from policy_ and settings_.
  void shareUnusableLocked() REQUIRES(write_mu_);

  // Swaps in a new snapshot; the old one is let go outside current_mu_.
  void setCurrent(Snapshot next) REQUIRES(write_mu_);

  // The changes waiting for the next group, and the thread that makes the
  // groups (started with the first change).
  base::Mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::vector<Pending*> queue_ GUARDED_BY(queue_mu_);
  bool closing_ GUARDED_BY(queue_mu_) = false;
  std::thread writer_ GUARDED_BY(queue_mu_);

  base::Mutex write_mu_;
  const std::unique_ptr<Backend> backend_;  // null: memory only
  Backend::Version loaded_version_ GUARDED_BY(write_mu_) = 0;
  Kept policy_ GUARDED_BY(write_mu_);
  // Rules kept apart whose stored record cannot be used, by name: each
  // stays in force as it was last read, and is not written over.
  std::map<std::string, Unusable, std::less<>> bad_rules_ GUARDED_BY(write_mu_);
  Kept settings_ GUARDED_BY(write_mu_);
  ReloadObserver on_reload_ GUARDED_BY(write_mu_);
  std::function<void()> on_publish_ GUARDED_BY(write_mu_);
  std::shared_ptr<const dns::NameTable> names_ GUARDED_BY(write_mu_);
  std::function<Time()> clock_;  // set before use
  mutable base::Mutex unusable_mu_;
  std::vector<Unusable> unusable_ GUARDED_BY(unusable_mu_);
  // Each reading thread keeps the snapshot it saw last with its version and
  // takes it again, without any lock, for as long as version_ is unchanged.
  // Only the first read after a publish takes current_mu_, which is held
  // for nothing longer than a pointer copy, never while a snapshot is built
  // or saved. Every decision reads the snapshot, from every io thread: a
  // lock per read cost 5% more instructions per decision and made reads on
  // two threads half again as slow. (libstdc++ 12's
  // std::atomic<std::shared_ptr> would need no cache, but its load() releases
  // its lock bit with relaxed order: a data race that ThreadSanitizer rightly
  // reports, and it was slower still.)
  mutable base::Mutex current_mu_;
  Snapshot current_ GUARDED_BY(current_mu_);

  std::atomic<uint64_t> version_ = 0;  // changes with current_, never reused
  std::atomic<std::chrono::system_clock::time_point> changed_at_{};
};

// 48 lower-case hex characters from 24 secure random bytes. A failing random
// source ends the process: no token is ever made any other way.
std::string genToken();

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_STORE_H_
