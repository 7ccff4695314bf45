/*
 * Keeps the snapshot in force and carries changes between it and the backend. Changes queue for
 * one writer thread, which runs a group of them on one Draft, commits the result and then
 * publishes it; without a backend the caller's thread does this. write_mu_ orders commits, reloads
 * and recompiles, and methods ending in Locked expect it held, while readers reach the snapshot
 * through a cache of their thread. Stored content that cannot be used leaves the last good form in
 * force and blocks changes to that part until it can be read again.
 */
#include "store/store.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/random.h"
#include "base/thread_name.h"
#include "store/codec.h"
#include "store/document_backend.h"
#include "store/metrics.h"

namespace quaylock::store {

// Ends the process when no randomness can be had, so callers have no failure to handle and no
// weaker token is ever handed out.
std::string genToken() {
  std::optional<std::string> token = randomHex(24);
  if (!token) {
    log::line("secure random source failed");
    std::abort();
  }
  return std::move(*token);
}

namespace {

// Versions are unique across every store of the process, so that a thread's
// cached snapshot can never be taken for one of another store.
std::atomic<uint64_t> next_version{1};

struct ReaderCache {
  const Store* store = nullptr;
  uint64_t version = 0;
  Snapshot snapshot;
};

// Holds the snapshot of the store this thread read last. A thread that alternates between two
// stores misses each time, and an idle thread keeps its old snapshot alive until it reads again.
thread_local ReaderCache reader_cache;

}  // namespace

StoreMetrics& storeMetrics() {
  static StoreMetrics m;
  return m;
}

Store::Store() : Store(std::unique_ptr<Backend>()) {}

Store::Store(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {
  // Publishes an empty state at once, so that snapshot() has something to return before load() has
  // run.
  setCurrent(std::make_shared<const State>());
}

Store::Store(std::unique_ptr<Document> policy, std::unique_ptr<Document> settings)
    : Store(std::make_unique<DocumentBackend>(std::move(policy), std::move(settings))) {}

Store::~Store() {
  {
    base::MutexLock lock(queue_mu_);
    // Set under the queue's mutex, so that the writer cannot test it, miss the change and then
    // wait for a notification already sent. Changes still queued are made before the writer
    // leaves, and the join waits for them.
    closing_ = true;
  }
  queue_cv_.notify_one();
  if (writer_.joinable()) writer_.join();
}

// The queue holds bare pointers, so the change must stay alive until its finish() has been called.
// With a backend that happens on the writer thread, without one before this method returns.
void Store::enqueue(Pending* change) {
  if (!backend_) {
    // Nothing to wait for: made at once, on the caller's thread.
    StoreStatus done;
    {
      base::MutexLock lock(write_mu_);
      done = commitGroupLocked({change});
    }
    change->finish(std::move(done));
    return;
  }
  {
    base::MutexLock lock(queue_mu_);
    queue_.push_back(change);
    // Started with the first change, so a store that is only read has no thread. The test and the
    // start share the queue's mutex, so two callers cannot both start one.
    if (!writer_.joinable()) {
      writer_ = std::thread([this] {
        nameThisThread("ql-store-write");
        writeGroups();
      });
    }
  }
  queue_cv_.notify_one();
}

// Everything that queued up during one write becomes the next group, so five changes that arrive
// meanwhile cost one commit, not five.
void Store::writeGroups() {
  for (;;) {
    std::vector<Pending*> group;
    {
      base::MutexLock lock(queue_mu_);
      while (!closing_ && queue_.empty()) queue_cv_.wait(queue_mu_);
      if (queue_.empty()) return;  // closing, nothing left
      group.swap(queue_);
    }
    std::vector<StoreStatus> outcomes;
    {
      base::MutexLock lock(write_mu_);
      StoreStatus together = commitGroupLocked(group);
      // These two kinds can be the doing of a single change, so the group is taken apart. If one
      // of three touches an unusable rule, the joint try is refused, then the other two are
      // committed and that one alone fails. Any other failure is given to the whole group.
      const bool one_refused = !together && (together.error().kind == StoreErrorKind::kUnusable ||
                                             together.error().kind == StoreErrorKind::kTooLarge);
      if (one_refused && group.size() > 1) {
        // What one change did: each alone, so that only it is refused.
        for (Pending* change : group) outcomes.push_back(commitGroupLocked({change}));
      } else {
        outcomes.assign(group.size(), together);
      }
    }
    // Answered outside the writer mutex: a caller may change the store
    // again at once.
    for (size_t i = 0; i < group.size(); ++i) group[i]->finish(std::move(outcomes[i]));
  }
}

// Runs the changes on a fresh draft in each attempt, since a lost race means the content they were
// computed from is out of date. A change can therefore run several times before its one answer and
// must start from the draft it is given. commitLocked gives no outcome just for a conflict before
// the last attempt, which bounds the loop.
StoreStatus Store::commitGroupLocked(const std::vector<Pending*>& group) {
  refreshLocked(false);
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kMaxCommitAttempts;
    std::chrono::microseconds pause{0};
    Draft draft(snapshot(), dynamicLocked());
    for (Pending* change : group) change->run(draft);
    if (std::optional<StoreStatus> committed = commitLocked(std::move(draft), last, &pause)) {
      return *committed;
    }
    // write_mu_ is free during the pause, so the state may have moved on; the next pass refreshes
    // and takes a new snapshot.
    pauseUnlocked(pause);
    refreshLocked(false);
  }
}

Snapshot Store::snapshot() const {
  ReaderCache& cache = reader_cache;
  // While the version stands still a thread reads without a lock; it takes current_mu_ at its
  // first read after a publish. The acquire load pairs with the release store in setCurrent.
  if (cache.store == this && cache.version == version_.load(std::memory_order_acquire)) {
    return cache.snapshot;
  }
  Snapshot old;  // let go after the lock
  base::MutexLock lock(current_mu_);
  old = std::exchange(cache.snapshot, current_);
  cache.store = this;
  // A relaxed load is enough, as the version changes under current_mu_, which is held here;
  // snapshot and version therefore belong together.
  cache.version = version_.load(std::memory_order_relaxed);
  return cache.snapshot;
}

void Store::setCurrent(Snapshot next) {
  {
    Snapshot old;  // let go after the lock
    base::MutexLock lock(current_mu_);
    old = std::exchange(current_, std::move(next));
    version_.store(next_version.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
    changed_at_.store(std::chrono::system_clock::now(), std::memory_order_relaxed);
  }
  // Called after current_mu_ is released, so the observer may take a snapshot. After construction
  // the callers here hold write_mu_, so an observer that waits for a change to this store would
  // wait forever.
  if (on_publish_) on_publish_();
}

// Takes no lock, and now() reads the clock without one, so set it before other threads use the
// store.
void Store::setClock(std::function<Time()> clock) { clock_ = std::move(clock); }

Time Store::now() const { return clock_ ? clock_() : Time::now(); }

void Store::onPublish(std::function<void()> observer) {
  base::MutexLock lock(write_mu_);
  on_publish_ = std::move(observer);
}

void Store::setNames(std::shared_ptr<const dns::NameTable> names) {
  base::MutexLock lock(write_mu_);
  names_ = std::move(names);
  recompileLocked();
}

void Store::recompile() {
  base::MutexLock lock(write_mu_);
  recompileLocked();
}

// Brings the snapshot up to the present time and names without touching stored content. Expired
// entries leave the allowlists but stay in the rule's own list. A new version is published even
// when nothing was dynamic.
void Store::recompileLocked() {
  const Snapshot base = snapshot();
  const Dynamic dynamic = dynamicLocked();
  auto rules = std::make_shared<RuleTable>(base->rules());
  for (auto& [name, rule] : *rules) {
    // The table copy shares pointers, so a rule without expiries or DNS names keeps its compiled
    // form.
    if (rule && rule->dynamic()) rule = std::make_shared<const CompiledRule>(rule->rule(), dynamic);
  }
  std::shared_ptr<const CompiledSettings> settings = base->settingsPtr();
  if (settings->dynamic()) {
    settings = std::make_shared<const CompiledSettings>(settings->settings(), dynamic);
  }
  setCurrent(std::make_shared<const State>(std::move(rules), std::move(settings), names_));
}

namespace {

// The documents' content; a failure says what is wrong without naming the
// document.
Result<RuleMap> decodeRules(const DocumentRead& read) {
  // Comes into play in load() alone, where a missing file means no rules yet; readLocked handles a
  // missing document before it decodes.
  if (read.missing) return RuleMap();
  return decodePolicyFile(read.bytes);
}

Result<Settings> decodeSettings(const DocumentRead& read) {
  if (read.missing) return Settings();
  return decodeSettingsFile(read.bytes);
}

Error parseError(const std::string& name, const Error& decode) {
  return Error{"parse " + name + ": " + decode.message};
}

// Every rule of a backend that keeps them apart; the first that cannot be
// used fails it, named.
Result<RuleMap> decodeRuleReads(const DocumentRead& read) {
  RuleMap rules;
  for (const RuleRead& r : read.rules) {
    if (r.missing) continue;
    Result<std::optional<ProxyRule>> rule = decodeRuleRecord(r.bytes);
    if (!rule) return std::unexpected(parseError(r.label, rule.error()));
    rules.insert_or_assign(r.name, std::move(*rule));
  }
  return rules;
}

// A rule kept apart whose record cannot be used, as unusable() tells it.
Store::Unusable badRule(const RuleRead& read, const Error& decode) {
  return {DocumentKind::kPolicy, read.label, reasonWithoutContent(decode.message), read.where};
}

void logBadRule(const RuleRead& read, const Error& decode) {
  log::line("not reloaded, the last good rule stays in force: " +
            parseError(read.label, decode).message);
}

// "a, b and 3 more": what a reload of rules names in its line.
std::string someOf(const std::vector<std::string>& labels) {
  constexpr size_t kNamed = 3;
  std::string out;
  for (size_t i = 0; i < labels.size() && i < kNamed; ++i) {
    // Two labels give "a and b", three give "a, b and c", and five give "a, b, c and 2 more".
    if (i > 0) out += i + 1 == labels.size() ? " and " : ", ";
    out += labels[i];
  }
  if (labels.size() > kNamed) out += " and " + std::to_string(labels.size() - kNamed) + " more";
  return out;
}

}  // namespace

// Unlike a reload, this is all or nothing: the first document or rule that cannot be read or
// decoded is returned as the error, and the store's state stays as it was. The settings are
// checked first, so their error is the one reported when both are bad. The reload observer is not
// called.
Status Store::load() {
  base::MutexLock lock(write_mu_);
  if (!backend_) return {};
  Backend::Loaded loaded = backend_->load(true);
  const DocumentRead& settings_read =
      loaded.documents[static_cast<size_t>(DocumentKind::kSettings)];
  const DocumentRead& policy_read = loaded.documents[static_cast<size_t>(DocumentKind::kPolicy)];
  if (settings_read.error) return std::unexpected(*settings_read.error);
  Result<Settings> settings = decodeSettings(settings_read);
  if (!settings) {
    return std::unexpected(parseError(backend_->name(DocumentKind::kSettings), settings.error()));
  }
  if (policy_read.error) return std::unexpected(*policy_read.error);
  Result<RuleMap> rules =
      policy_read.per_rule ? decodeRuleReads(policy_read) : decodeRules(policy_read);
  if (!rules) {
    return std::unexpected(policy_read.per_rule
                               ? rules.error()
                               : parseError(backend_->name(DocumentKind::kPolicy), rules.error()));
  }
  // Nothing below returns an error, so the marks, the version and the content change together.
  bad_rules_.clear();
  loaded_version_ = loaded.version;
  policy_.unusable.clear();
  settings_.unusable.clear();
  shareUnusableLocked();
  settings_.present = !settings_read.missing;
  policy_.present = !policy_read.missing;
  installLocked(std::move(*rules), std::move(*settings));
  return {};
}

void Store::reload(bool always) {
  base::MutexLock lock(write_mu_);
  refreshLocked(always);
}

// Gives a value just when there is new content to install. A read error or failed decode is noted
// in kept, where commitLocked finds it and refuses to write over the document.
template <typename T, typename D>
std::optional<T> Store::readLocked(Kept& kept, DocumentKind kind, DocumentRead read, D decode) {
  const std::string name = backend_->name(kind);
  if (read.error) {
    kept.unusable = read.error->message;
    kept.reason = read.reason;
  } else if (!read.changed) {
    // The earlier verdict stands: a document that could not be used stays marked until its content
    // changes.
    return std::nullopt;
  } else if (read.missing) {
    // A file removed by hand must not open the gate: what is in force
    // stays, and the next change writes it again.
    kept.unusable.clear();
    kept.reason.clear();
    // The exchange makes the log line appear once per disappearance, not at each reload while the
    // file is gone.
    if (std::exchange(kept.present, false)) {
      log::line(name +
                " is missing: what it held stays in force, and the next change writes it "
                "again");
    }
    return std::nullopt;
  } else if (Result<T> decoded = decode(read); !decoded) {
    kept.unusable = parseError(name, decoded.error()).message;
    kept.reason = reasonWithoutContent(decoded.error().message);
  } else {
    kept.unusable.clear();
    kept.reason.clear();
    kept.present = true;
    storeMetrics().reloads.add(outcomeSlot(kind, true));
    log::line("reloaded " + name);
    return std::move(*decoded);
  }
  // Reached from the read error and the failed decode; the other branches have returned.
  storeMetrics().reloads.add(outcomeSlot(kind, false));
  log::line("not reloaded, the last good policy stays in force: " + kept.unusable);
  return std::nullopt;
}

void Store::refreshLocked(bool always) {
  if (!backend_) return;
  Backend::Loaded loaded = backend_->load(always);
  // Taken even if a document below proves unusable: a change to the other one can still be
  // committed against this version, while the mark protects the bad one.
  loaded_version_ = loaded.version;
  std::optional<Settings> settings = readLocked<Settings>(
      settings_, DocumentKind::kSettings,
      std::move(loaded.documents[static_cast<size_t>(DocumentKind::kSettings)]), decodeSettings);
  DocumentRead& policy_read = loaded.documents[static_cast<size_t>(DocumentKind::kPolicy)];
  // Worked out before policy_read is moved from. A patch holds just the rules that changed, so
  // names it leaves out must stay in force.
  const bool patch = policy_read.per_rule && !policy_read.whole_rules;
  std::optional<RuleMap> rules = policy_read.per_rule
                                     ? readRulesLocked(std::move(policy_read))
                                     : readLocked<RuleMap>(policy_, DocumentKind::kPolicy,
                                                           std::move(policy_read), decodeRules);
  shareUnusableLocked();
  // Without new content nothing is published, so the readers' cached snapshots stay good. The
  // unusable list was shared before this, as a failure alone can change it.
  if (!rules && !settings) return;
  const Snapshot before = snapshot();
  installLocked(std::move(rules), std::move(settings), patch);
  if (on_reload_) on_reload_(*before, *snapshot());
}

// Handles two kinds of read: the whole set, whose result replaces the table, and a set of changed
// rules, whose result is laid over it. No value means there is nothing to install.
std::optional<RuleMap> Store::readRulesLocked(DocumentRead read) {
  if (read.error) {
    // The rules could not be read at all: each stays as it is, and none is
    // written over until they can.
    policy_.unusable = read.error->message;
    policy_.reason = read.reason;
    storeMetrics().reloads.add(outcomeSlot(DocumentKind::kPolicy, false));
    log::line("not reloaded, the last good policy stays in force: " + read.error->message);
    return std::nullopt;
  }
  if (!read.changed) return std::nullopt;
  policy_.unusable.clear();
  policy_.reason.clear();
  const Snapshot base = snapshot();
  RuleMap out;
  std::vector<std::string> reloaded;
  if (read.whole_rules) {
    // A rule that cannot be used now keeps the form in force; one that
    // was bad and is gone from the full set is gone.
    std::map<std::string, Unusable, std::less<>> bad;
    for (RuleRead& r : read.rules) {
      if (r.missing) continue;
      Result<std::optional<ProxyRule>> rule = decodeRuleRecord(r.bytes);
      if (rule) {
        out.insert_or_assign(r.name, std::move(*rule));
        continue;
      }
      // Logged when the rule turns bad, not again at each full read while it stays so.
      if (!bad_rules_.contains(r.name)) logBadRule(r, rule.error());
      bad.insert_or_assign(r.name, badRule(r, rule.error()));
      // A bad rule that has no form in force is left out of the result, so its name holds no rule.
      if (const CompiledRule* kept = base->find(r.name)) out.insert_or_assign(r.name, kept->rule());
    }
    bad_rules_.swap(bad);
    storeMetrics().reloads.add(outcomeSlot(DocumentKind::kPolicy, bad_rules_.empty()));
    log::line("reloaded " + backend_->name(DocumentKind::kPolicy) + " (" +
              std::to_string(out.size()) + " rules)");
    return out;
  }
  bool all_good = true;
  for (RuleRead& r : read.rules) {
    if (r.missing) {
      bad_rules_.erase(r.name);
      // In a patch an empty value tells installLocked to erase the name; a bad rule, by contrast,
      // is not put in at all and so keeps its form in force.
      out.insert_or_assign(r.name, std::nullopt);
      reloaded.push_back(r.label);
      continue;
    }
    Result<std::optional<ProxyRule>> rule = decodeRuleRecord(r.bytes);
    if (!rule) {
      all_good = false;
      logBadRule(r, rule.error());
      bad_rules_.insert_or_assign(r.name, badRule(r, rule.error()));
      continue;
    }
    bad_rules_.erase(r.name);
    // A name kept without a rule (null) holds none, as a removed one.
    out.insert_or_assign(r.name, std::move(*rule));
    reloaded.push_back(r.label);
  }
  storeMetrics().reloads.add(outcomeSlot(DocumentKind::kPolicy, all_good));
  if (reloaded.empty()) return std::nullopt;
  log::line("reloaded " + someOf(reloaded));
  return out;
}

void Store::shareUnusableLocked() {
  std::vector<Unusable> now;
  for (auto [kind, kept] : {std::pair{DocumentKind::kPolicy, &policy_},
                            std::pair{DocumentKind::kSettings, &settings_}}) {
    if (!kept->unusable.empty())
      now.push_back({kind, backend_->name(kind), kept->reason, backend_->where(kind)});
    if (kind == DocumentKind::kPolicy) {
      for (const auto& [name, bad] : bad_rules_) now.push_back(bad);
    }
  }
  // The list has a mutex of its own so that unusable() need not wait for a backend write under
  // write_mu_. It is built beforehand, and the old one is freed after the lock is let go.
  base::MutexLock lock(unusable_mu_);
  unusable_.swap(now);
}

std::vector<Store::Unusable> Store::unusable() const {
  base::MutexLock lock(unusable_mu_);
  return unusable_;
}

void Store::onReload(ReloadObserver observer) {
  base::MutexLock lock(write_mu_);
  on_reload_ = std::move(observer);
}

// Expects write_mu_ held and returns with it held again; whatever the caller read under it before
// may be stale.
void Store::pauseUnlocked(std::chrono::microseconds pause) {
  if (pause.count() <= 0) return;
  write_mu_.unlock();
  std::this_thread::sleep_for(pause);
  write_mu_.lock();
}

// Gives the outcome, or no value when the caller should wait for *pause and try again with a new
// draft. A draft without changes succeeds and publishes nothing.
std::optional<StoreStatus> Store::commitLocked(Draft&& draft, bool last,
                                               std::chrono::microseconds* pause) {
  if (!draft.changed()) return StoreStatus();
  const bool rules_changed = draft.rulesChanged();
  const bool settings_changed = draft.settingsChanged();
  // A stored file that cannot be used (a hand edit gone wrong) is never
  // written over. A store without a backend has nothing unusable.
  auto refuse = [](const Kept& kept) {
    return storeFail(StoreErrorKind::kUnusable, "change refused: the stored file cannot be used (" +
                                                    kept.unusable + "); fix it first");
  };
  // Each document is blocked by its own fault alone: settings can be saved while the policy is
  // unusable, and the other way round.
  if (rules_changed && !policy_.unusable.empty()) return refuse(policy_);
  if (settings_changed && !settings_.unusable.empty()) return refuse(settings_);
  for (const std::string& name : draft.touchedRules()) {
    if (auto bad = bad_rules_.find(name); bad != bad_rules_.end()) {
      return storeFail(StoreErrorKind::kUnusable,
                       "change refused: the stored rule cannot be used (" + bad->second.name +
                           ": " + bad->second.reason + "); fix it first");
    }
  }
  const bool apart = backend_ && backend_->keepsRulesApart();
  std::vector<std::string> touched;
  // Copied before build(), which consumes the draft; the names decide below which records are
  // written.
  if (apart) touched.assign(draft.touchedRules().begin(), draft.touchedRules().end());
  const Snapshot base = snapshot();
  Snapshot next = std::move(draft).build();
  if (!backend_) {
    setCurrent(std::move(next));
    return StoreStatus();
  }
  Changes changes;
  if (rules_changed && apart) {
    for (std::string& name : touched) {
      const CompiledRule* now = next->find(name);
      const CompiledRule* was = base->find(name);
      if (now != nullptr && was != nullptr && now->rule() == was->rule()) continue;
      // A name put and erased again in one draft was never stored, so there is nothing to remove.
      // One that was present without a rule goes on, and its record is removed.
      if (now == nullptr && was == nullptr && !base->rules().contains(name)) continue;
      changes.rules.push_back(
          {std::move(name), now ? std::optional(encodeRuleRecord(now->rule())) : std::nullopt});
    }
  } else if (rules_changed) {
    changes.policy = encodePolicyFile(*next);
  }
  if (settings_changed) changes.settings = encodeSettingsFile(next->settings().settings());
  // Happens when rules are kept apart and the touched ones all equal what is in force; a policy
  // kept as one file is encoded whenever rules changed.
  if (!changes.policy && changes.rules.empty() && !changes.settings) {
    setCurrent(std::move(next));  // the same content: nothing to write
    return StoreStatus();
  }
  // The version last read goes along, so that the backend can report a conflict if another writer
  // stored something since. Conflicts return before the save counters are touched.
  StoreResult<Backend::Version> done = backend_->commit(changes, loaded_version_);
  if (!done && done.error().kind == StoreErrorKind::kConflict) {
    if (!last) {
      *pause = done.error().retry_after;
      return std::nullopt;
    }
    return storeFail(StoreErrorKind::kConflict,
                     "change refused: other instances kept changing the stored policy at the "
                     "same time (" +
                         std::to_string(kMaxCommitAttempts) + " tries); try again");
  }
  for (auto [kind, changed] : {std::pair{DocumentKind::kPolicy, rules_changed},
                               std::pair{DocumentKind::kSettings, settings_changed}}) {
    if (changed) storeMetrics().saves.add(outcomeSlot(kind, done.has_value()));
  }
  if (!done) {
    // Whatever part of it was stored goes in force, so that memory still
    // equals what is stored.
    refreshLocked(false);
    return std::unexpected(std::move(done.error()));
  }
  loaded_version_ = *done;
  if (rules_changed) policy_.present = true;
  if (settings_changed) settings_.present = true;
  // Published after the backend has taken the change, so readers do not see one that it refused.
  setCurrent(std::move(next));
  return StoreStatus();
}

// A part without a value stays as it is. Rules replace the whole table, or with patch are laid
// over it. Either way nothing is written to the backend.
void Store::installLocked(std::optional<RuleMap> rules, std::optional<Settings> settings,
                          bool patch) {
  Snapshot base = snapshot();
  const Dynamic dynamic = dynamicLocked();
  std::shared_ptr<const RuleTable> table = base->rulesPtr();
  if (rules && patch) {
    auto patched = std::make_shared<RuleTable>(*table);
    for (auto& [name, rule] : *rules) {
      if (!rule) {
        if (auto it = patched->find(name); it != patched->end()) patched->erase(it);
        continue;
      }
      std::shared_ptr<const CompiledRule>& slot = (*patched)[name];
      // An equal rule keeps its compiled form, and with it the counters pointer it has already
      // found.
      if (slot && slot->rule() == *rule) continue;
      slot = std::make_shared<const CompiledRule>(std::move(*rule), dynamic);
    }
    table = std::move(patched);
  } else if (rules) {
    auto compiled = std::make_shared<RuleTable>();
    const RuleTable& before = *table;
    for (auto& [name, rule] : *rules) {
      if (!rule) {
        // In a full set a name without a rule stays listed with a null pointer, whereas a patch
        // erases it. The hint at the end fits because both maps run in the same ascending order.
        compiled->emplace_hint(compiled->end(), name, nullptr);
        continue;
      }
      // A rule that did not change keeps its compiled form, so that taking
      // in another instance's change to one rule of many compiles that one.
      if (auto same = before.find(name);
          same != before.end() && same->second && same->second->rule() == *rule) {
        compiled->emplace_hint(compiled->end(), name, same->second);
        continue;
      }
      compiled->emplace_hint(compiled->end(), name,
                             std::make_shared<const CompiledRule>(std::move(*rule), dynamic));
    }
    table = std::move(compiled);
  }
  std::shared_ptr<const CompiledSettings> compiled_settings = base->settingsPtr();
  if (settings) {
    compiled_settings = std::make_shared<const CompiledSettings>(std::move(*settings), dynamic);
  }
  setCurrent(std::make_shared<const State>(std::move(table), std::move(compiled_settings), names_));
}

// Changes memory alone: the backend is not written, and names missing from the given map drop out
// of the snapshot.
void Store::replaceRules(RuleMap rules) {
  base::MutexLock lock(write_mu_);
  installLocked(std::move(rules), std::nullopt);
}

void Store::replaceSettings(Settings settings) {
  base::MutexLock lock(write_mu_);
  installLocked(std::nullopt, std::move(settings));
}

}  // namespace quaylock::store
