#include "store/etcd_documents.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/events.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/percent.h"
#include "json/write.h"
#include "store/codec.h"
#include "store/file_io.h"
#include "store/store.h"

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

// The migrating key's lease: an instance that dies while it migrates holds
// the prefix no longer than this. The others wait up to twice as long.
constexpr std::chrono::seconds kMigratingLease{30};
constexpr std::chrono::seconds kMostWaitForMigration{60};
constexpr std::chrono::milliseconds kMigrationPoll{200};
// What a request carries besides its keys and values, at most, in bytes.
constexpr int64_t kRequestOverhead = 512;
constexpr int64_t kOpOverhead = 16;

// What layout 1's key holds once the prefix is in layout 2: not JSON, so an
// older version stops at start ("parse etcd <prefix>policy: ...") and one
// running keeps its last good policy.
std::string oldPolicyMarker(const std::string& rules_prefix) {
  return "layout 2: each rule is kept in its own key under " + rules_prefix +
         "; versions that keep the whole policy in this key cannot read it";
}

// 1.6 MiB, 12.0 KiB, 900 bytes.
std::string sizeText(int64_t bytes) {
  char text[32];
  if (bytes >= (1 << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else if (bytes >= (1 << 10)) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / (1 << 10));
  } else {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  }
  return text;
}

std::string quoted(std::string_view text) {
  std::string out;
  json::appendQuoted(&out, text);
  return out;
}

std::string tooLargeText(const std::string& what, int64_t bytes, const EtcdLimits& limits) {
  return what + " is " + sizeText(bytes) + "; etcd accepts at most " +
         sizeText(limits.max_request_bytes) +
         " in one request (ETCD_MAX_REQUEST_BYTES, etcd's --max-request-bytes)";
}

size_t slot(DocumentKind kind) { return static_cast<size_t>(kind); }

// Between tries after a lost race. The first is made again at once: the
// lost transaction brought the winner's version, so the loser is as current
// as the winner. After two lost in a row, a random while, longer after
// each, so that instances racing for one key spread their tries out.
std::chrono::microseconds paceAfterConflict(int lost_in_a_row) {
  if (lost_in_a_row < 2) return std::chrono::microseconds(0);
  thread_local std::minstd_rand random(std::random_device{}());
  // 0 to 5 ms after the second, doubling up to 0 to 160 ms.
  const int most_ms = 5 << std::min(lost_in_a_row - 2, 5);
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, most_ms * 1000)(random));
}

awaitable<Result<etcd::WriteResult>> writeTxn(etcd::Client& client, etcd::Txn txn) {
  etcd::WriteResult done = co_await client.write(std::move(txn));
  co_return done;
}

// A key as a read found it: its first value, or missing at `revision`.
EtcdKeyState stateOf(const std::vector<etcd::KeyValue>& kvs, int64_t revision) {
  if (kvs.empty()) return {.exists = false, .revision = revision};
  return {.exists = true, .revision = kvs.front().mod_revision, .value = kvs.front().value};
}

bool isRuleNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escapeRuleName(std::string_view name) { return percentEncode(name, isRuleNameByte); }

std::optional<std::string> unescapeRuleName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (isRuleNameByte(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c != '%' || i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    // Only the one form escapeRuleName writes, so that a name has one key.
    const unsigned char byte = static_cast<unsigned char>(high * 16 + low);
    if (high < 0 || low < 0 || isRuleNameByte(byte)) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// What the watch and the backend's writes know of the keys.
struct EtcdDocuments::Known {
  EtcdKeyState settings;
  EtcdKeyState layout;
  // By rule name; a removed rule stays as not existing at the revision it
  // was seen removed at, so that an older state is never taken over it.
  std::map<std::string, EtcdKeyState, std::less<>> rules;
  // Changed since the backend last took them.
  std::set<std::string, std::less<>> changed;
  // The keys were read again: the backend takes every rule next.
  bool reread = true;
  // The highest revision a rule key is known changed or removed at, and
  // how many keys there are under the rules' prefix (for the probe).
  int64_t rules_revision = 0;
  int64_t rule_keys = 0;
  // Keys under the rules' prefix that name no rule (not written by this
  // service): counted, never read.
  std::set<std::string, std::less<>> odd_keys;
  bool layout_lost_logged = false;
};

namespace {

struct Seen {
  bool exists = false;
  int64_t revision = 0;
};

// The rules and the settings as the store's backend. The store calls it
// with its writer mutex held; the watch changes only what EtcdDocuments
// keeps.
class EtcdBackend : public Backend {
 public:
  explicit EtcdBackend(EtcdDocuments& owner) : owner_(owner) {}

  std::string name(DocumentKind kind) const override {
    return kind == DocumentKind::kPolicy ? "etcd " + owner_.rulesPrefix()
                                         : "etcd " + owner_.settingsKey();
  }
  std::string where(DocumentKind kind) const override {
    return kind == DocumentKind::kPolicy ? "keys under " + owner_.rulesPrefix() + " in etcd"
                                         : "key " + owner_.settingsKey() + " in etcd";
  }
  bool keepsRulesApart() const override { return true; }

  // From memory: the watch keeps the keys' last state.
  Loaded load(bool always) override {
    Loaded out;
    loadSettings(always, out.documents[slot(DocumentKind::kSettings)]);
    loadRules(always, out.documents[slot(DocumentKind::kPolicy)]);
    out.version = version_;
    return out;
  }

  StoreResult<Version> commit(const Changes& changes, Version expected) override;

  std::string unavailable() const override { return owner_.unavailable(); }
  std::optional<Outage> outage() const override { return owner_.outage(); }

 private:
  // One key a commit writes: a rule's (named) or the settings'.
  struct Write {
    std::string key;
    const std::string* value;  // null: removed
    const std::string* rule;   // the rule's name; null: the settings
    Seen was;
  };

  void loadSettings(bool always, DocumentRead& read) {
    bool exists = false;
    const int64_t revision = owner_.settingsRevision(&exists);
    if (!always && settings_seen_.revision != 0 && exists == settings_seen_.exists &&
        revision == settings_seen_.revision) {
      read.changed = false;
      return;
    }
    EtcdKeyState now = owner_.settings();
    read.missing = !now.exists;
    read.bytes = std::move(now.value);
    settings_seen_ = {now.exists, now.revision};
    ++version_;
  }

  void loadRules(bool always, DocumentRead& read) {
    read.per_rule = true;
    if (owner_.layoutRevision() == 0) {
      // The layout key went (the prefix emptied by hand?) or names another
      // layout: the rules in force stay, once reported.
      if (layout_reported_) {
        read.changed = false;
        return;
      }
      layout_reported_ = true;
      read.error = Error{"etcd key " + owner_.layoutKey() +
                         " no longer holds layout 2: the rules in force stay, and changes to "
                         "them are refused until it does again"};
      read.reason = "the layout key was removed or changed";
      ++version_;
      return;
    }
    bool whole = false;
    std::map<std::string, EtcdKeyState, std::less<>> changed =
        owner_.takeChangedRules(always || layout_reported_, &whole);
    layout_reported_ = false;
    if (whole) rules_seen_.clear();
    read.whole_rules = whole;
    for (auto& [name, state] : changed) {
      Seen& seen = rules_seen_[name];
      // Its own write, taken already.
      if (!whole && seen.revision == state.revision && seen.exists == state.exists) continue;
      seen = {state.exists, state.revision};
      const std::string key = owner_.ruleKey(name);
      read.rules.push_back({.name = name,
                            .missing = !state.exists,
                            .bytes = std::move(state.value),
                            .label = "etcd " + key,
                            .where = "key " + key + " in etcd"});
    }
    read.changed = whole || !read.rules.empty();
    if (read.changed) ++version_;
  }

  std::optional<StoreError> checkLimits(const std::vector<Write>& writes) const;
  // Refuses a change as too large: counted, noted for /api/status and
  // logged once.
  StoreError refuseTooLarge(TooLarge refused) const;
  StoreResult<Version> settle(const std::vector<Write>& writes, const std::string& cause);
  // What another writer left in a written key, for the store's next load.
  void offerFound(const Write& write, EtcdKeyState found) const {
    if (write.rule) {
      owner_.offerRule(*write.rule, std::move(found), false);
    } else {
      owner_.offerSettings(std::move(found));
    }
  }
  void took(const std::vector<Write>& writes, const std::vector<EtcdKeyState>& states);

  EtcdDocuments& owner_;
  Seen settings_seen_;
  std::map<std::string, Seen, std::less<>> rules_seen_;
  bool layout_reported_ = false;
  Version version_ = 1;
  int lost_in_a_row_ = 0;
};

std::optional<StoreError> EtcdBackend::checkLimits(const std::vector<Write>& writes) const {
  const EtcdLimits& limits = owner_.limits();
  if (static_cast<int64_t>(writes.size()) > limits.max_txn_ops) {
    storeMetrics().too_large.add(0);
    return StoreError{StoreErrorKind::kTooLarge,
                      "change refused: it changes " + std::to_string(writes.size()) +
                          " keys; etcd takes at most " + std::to_string(limits.max_txn_ops) +
                          " in one transaction (etcd's --max-txn-ops)"};
  }
  int64_t total = kRequestOverhead;
  const Write* largest = nullptr;
  int64_t largest_bytes = 0;
  for (const Write& w : writes) {
    // Each key is compared, written and read back on failure.
    const int64_t bytes = 3 * (static_cast<int64_t>(w.key.size()) + kOpOverhead) +
                          (w.value ? static_cast<int64_t>(w.value->size()) : 0);
    total += bytes;
    if (bytes > largest_bytes) {
      largest = &w;
      largest_bytes = bytes;
    }
  }
  if (total <= limits.max_request_bytes) return std::nullopt;
  const bool alone = largest_bytes + kRequestOverhead > limits.max_request_bytes;
  TooLarge refused{.what = "the change", .bytes = total, .at = Time::now()};
  if (alone) {
    refused.rule = largest->rule ? *largest->rule : std::string();
    refused.what = largest->rule ? "rule " + quoted(*largest->rule) : std::string("the settings");
    refused.bytes = largest->value ? static_cast<int64_t>(largest->value->size()) : largest_bytes;
  }
  refused.message = "change refused: " + tooLargeText(refused.what, refused.bytes, limits);
  return refuseTooLarge(std::move(refused));
}

StoreError EtcdBackend::refuseTooLarge(TooLarge refused) const {
  storeMetrics().too_large.add(0);
  StoreError error{StoreErrorKind::kTooLarge, refused.message};
  owner_.noteTooLarge(std::move(refused));
  return error;
}

// Every changed key in one transaction, each compared with the revision
// last loaded (and the layout key with its own), so that the change is
// made whole on what it was made on, or not at all.
StoreResult<Backend::Version> EtcdBackend::commit(const Changes& changes, Version expected) {
  if (expected != version_) {
    return storeFail(StoreErrorKind::kConflict, "the stored policy changed since it was loaded");
  }
  if (std::string cause = owner_.unavailable(); !cause.empty()) {
    return storeFail(StoreErrorKind::kUnavailable, std::string(kUnavailable) + cause);
  }
  const int64_t layout = owner_.layoutRevision();
  if (layout == 0) {
    return storeFail(StoreErrorKind::kUnusable, "change refused: etcd key " + owner_.layoutKey() +
                                                    " no longer holds layout 2; fix it first");
  }
  std::vector<Write> writes;
  for (const RuleChange& change : changes.rules) {
    auto seen = rules_seen_.find(change.name);
    writes.push_back({owner_.ruleKey(change.name), change.record ? &*change.record : nullptr,
                      &change.name, seen == rules_seen_.end() ? Seen{} : seen->second});
  }
  if (changes.settings) {
    writes.push_back({owner_.settingsKey(), &*changes.settings, nullptr, settings_seen_});
  }
  if (std::optional<StoreError> refused = checkLimits(writes)) {
    return std::unexpected(std::move(*refused));
  }
  etcd::Txn txn{.compare = {etcd::Compare::modRevision(owner_.layoutKey(), layout)}};
  for (const Write& w : writes) {
    txn.compare.push_back(w.was.exists ? etcd::Compare::modRevision(w.key, w.was.revision)
                                       : etcd::Compare::absent(w.key));
    txn.success.push_back(w.value ? etcd::Op::put(w.key, *w.value) : etcd::Op::remove(w.key));
    txn.failure.push_back(etcd::Op::get(w.key));
  }
  etcd::Connection& etcd = owner_.connection();
  Result<etcd::WriteResult> sent = etcd.run(writeTxn(etcd.client(), std::move(txn)));
  if (!sent) return settle(writes, sent.error().message);
  etcd::WriteResult& done = *sent;
  if (!done) {
    const etcd::WriteError& error = done.error();
    switch (error.failure) {
      case etcd::WriteFailure::kTooLarge: {
        // Larger than the members take, though within ETCD_MAX_REQUEST_BYTES:
        // the setting is above what etcd was started with.
        TooLarge refused{.what = "the change", .at = Time::now()};
        for (const Write& w : writes) {
          refused.bytes += w.value ? static_cast<int64_t>(w.value->size()) : 0;
        }
        if (changes.rules.size() == 1 && !changes.settings) {
          refused.rule = changes.rules.front().name;
          refused.what = "rule " + quoted(refused.rule);
        }
        refused.message = "change refused: " + refused.what + " is " + sizeText(refused.bytes) +
                          ", more than etcd accepts in one request (" + error.error.message +
                          "); ETCD_MAX_REQUEST_BYTES is above etcd's --max-request-bytes";
        return std::unexpected(refuseTooLarge(std::move(refused)));
      }
      case etcd::WriteFailure::kNotDone:
        return storeFail(StoreErrorKind::kUnavailable,
                         std::string(kUnavailable) + error.error.message);
      case etcd::WriteFailure::kMaybeDone:
        return settle(writes, error.error.message);
    }
  }
  if (done->succeeded) {
    lost_in_a_row_ = 0;
    std::vector<EtcdKeyState> states;
    for (const Write& w : writes) {
      states.push_back({.exists = w.value != nullptr,
                        .revision = done->revision,
                        .value = w.value ? *w.value : std::string()});
    }
    took(writes, states);
    return ++version_;
  }
  // Another writer was first: its content is the keys' now, for the store
  // to take at its next load. (When the layout key changed instead, the
  // watch brings it.)
  for (size_t i = 0; i < writes.size(); ++i) {
    offerFound(writes[i], i < done->results.size()
                              ? stateOf(done->results[i].kvs, done->revision)
                              : EtcdKeyState{.exists = false, .revision = done->revision});
  }
  storeMetrics().conflicts.add(0);
  StoreError lost{StoreErrorKind::kConflict, "the stored policy was changed by another writer",
                  paceAfterConflict(++lost_in_a_row_)};
  return std::unexpected(std::move(lost));
}

// Takes the keys' states after the backend's own write: known, and loaded.
void EtcdBackend::took(const std::vector<Write>& writes, const std::vector<EtcdKeyState>& states) {
  for (size_t i = 0; i < writes.size(); ++i) {
    const Seen seen{states[i].exists, states[i].revision};
    if (writes[i].rule) {
      owner_.offerRule(*writes[i].rule, states[i], true);
      rules_seen_[*writes[i].rule] = seen;
    } else {
      owner_.offerSettings(states[i]);
      settings_seen_ = seen;
    }
  }
}

// The transaction may have been done before the member went away: what
// is stored now tells. Done when every key holds what was written (the
// written ones at one revision, later than the one they were made on).
// Otherwise it cannot be told: it may be pending still, or have been done
// and then overwritten by another writer whose change was made on it.
StoreResult<Backend::Version> EtcdBackend::settle(const std::vector<Write>& writes,
                                                  const std::string& cause) {
  etcd::Connection& etcd = owner_.connection();
  etcd::Txn read;
  for (const Write& w : writes) read.success.push_back(etcd::Op::get(w.key));
  Result<etcd::TxnResult> now = etcd.run(etcd.client().txn(std::move(read)));
  if (!now || now->results.size() != writes.size()) {
    return storeFail(StoreErrorKind::kUnknownOutcome,
                     "etcd did not tell whether it was stored: " + cause + "; then " +
                         (now ? std::string("the read back answered oddly") : now.error().message));
  }
  std::vector<EtcdKeyState> found;
  std::optional<int64_t> written_at;
  bool mine = true;
  for (size_t i = 0; i < writes.size(); ++i) {
    EtcdKeyState state = stateOf(now->results[i].kvs, now->revision);
    if (writes[i].value) {
      mine = mine && state.exists && state.value == *writes[i].value &&
             state.revision > writes[i].was.revision &&
             (!written_at || *written_at == state.revision);
      written_at = state.revision;
    } else {
      mine = mine && !state.exists;
    }
    found.push_back(std::move(state));
  }
  if (!mine) {
    for (size_t i = 0; i < writes.size(); ++i) offerFound(writes[i], found[i]);
    return storeFail(StoreErrorKind::kUnknownOutcome,
                     "etcd did not tell whether it was stored: " + cause);
  }
  lost_in_a_row_ = 0;
  took(writes, found);
  return ++version_;
}

}  // namespace

EtcdDocuments::EtcdDocuments(etcd::Connection& connection, std::string prefix, EtcdLimits limits)
    : connection_(connection),
      prefix_(std::move(prefix)),
      limits_(limits),
      notifier_(std::make_shared<Notifier>()),
      known_(std::make_unique<Known>()) {}

EtcdDocuments::~EtcdDocuments() { stopWatching(); }

std::unique_ptr<Backend> EtcdDocuments::backend() { return std::make_unique<EtcdBackend>(*this); }

EtcdKeyState EtcdDocuments::settings() const {
  base::MutexLock lock(mu_);
  return known_->settings;
}

int64_t EtcdDocuments::settingsRevision(bool* exists) const {
  base::MutexLock lock(mu_);
  *exists = known_->settings.exists;
  return known_->settings.revision;
}

bool EtcdDocuments::offerSettings(EtcdKeyState state) {
  base::MutexLock lock(mu_);
  EtcdKeyState& known = known_->settings;
  if (state.revision <= known.revision) return false;
  // Still missing: nothing to tell the store.
  if (!state.exists && !known.exists && known.revision != 0) return false;
  known = std::move(state);
  return true;
}

bool EtcdDocuments::offerRule(const std::string& name, EtcdKeyState state, bool quietly) {
  base::MutexLock lock(mu_);
  Known& k = *known_;
  EtcdKeyState& known = k.rules[name];
  if (state.revision <= known.revision) return false;
  k.rules_revision = std::max(k.rules_revision, state.revision);
  if (!state.exists && !known.exists) {
    known.revision = state.revision;
    return false;
  }
  if (state.exists != known.exists) k.rule_keys += state.exists ? 1 : -1;
  known = std::move(state);
  if (quietly) {
    // Its own write: the store has it. A change taken before and not yet
    // loaded is overwritten by it, and the write was made on it.
    k.changed.erase(name);
    return false;
  }
  k.changed.insert(name);
  return true;
}

std::map<std::string, EtcdKeyState, std::less<>> EtcdDocuments::takeChangedRules(bool all,
                                                                                 bool* whole) {
  base::MutexLock lock(mu_);
  Known& k = *known_;
  std::map<std::string, EtcdKeyState, std::less<>> out;
  *whole = all || k.reread;
  if (*whole) {
    k.reread = false;
    k.changed.clear();
    for (const auto& [name, state] : k.rules) {
      if (state.exists) out.emplace_hint(out.end(), name, state);
    }
    return out;
  }
  for (const std::string& name : k.changed) out.emplace_hint(out.end(), name, k.rules[name]);
  k.changed.clear();
  return out;
}

int64_t EtcdDocuments::layoutRevision() const {
  base::MutexLock lock(mu_);
  const EtcdKeyState& layout = known_->layout;
  return layout.exists && layout.value == kLayout ? layout.revision : 0;
}

void EtcdDocuments::noteTooLarge(TooLarge refused) {
  bool again = false;
  std::string log_line;
  std::string rule;
  {
    base::MutexLock lock(mu_);
    again = too_large_ && too_large_->what == refused.what && too_large_->bytes == refused.bytes;
    log_line = refused.message;
    rule = refused.rule;
    too_large_ = std::move(refused);
  }
  // Once for each rule and size: a client trying again logs nothing more.
  if (again) return;
  log::line(log_line);
  events::emit(
      {.kind = events::Kind::kStoreTooLarge, .proxy = rule, .fields = {{"message", log_line}}});
}

std::optional<TooLarge> EtcdDocuments::lastTooLarge() const {
  base::MutexLock lock(mu_);
  return too_large_;
}

void EtcdDocuments::logOddKey(const std::string& key) const {
  // Written by hand, most likely: said once, since it is not in force.
  log::line("etcd key " + quoted(key) + " names no rule and is not in force: under " +
            rulesPrefix() +
            " a rule's name is written with every byte other than A-Z a-z 0-9 . _ - as %XX");
}

bool EtcdDocuments::take(const etcd::KeyValue& kv, bool exists, int64_t revision) {
  const std::string& key = kv.key;
  if (key == settingsKey()) {
    return offerSettings(
        {.exists = exists, .revision = revision, .value = exists ? kv.value : std::string()});
  }
  if (key == layoutKey()) {
    std::string lost;
    {
      base::MutexLock lock(mu_);
      Known& k = *known_;
      if (revision <= k.layout.revision) return false;
      const bool was = k.layout.exists && k.layout.value == kLayout;
      k.layout = {.exists = exists, .revision = revision, .value = exists ? kv.value : ""};
      const bool is = exists && kv.value == kLayout;
      if (was == is) return false;
      if (is) {
        // Back: every rule is taken again, as the keys now stand.
        k.reread = true;
        k.layout_lost_logged = false;
        return true;
      }
      if (!std::exchange(k.layout_lost_logged, true)) {
        lost = exists ? "now holds layout " + quoted(kv.value) : "was removed";
      }
    }
    if (!lost.empty()) {
      log::line("etcd key " + layoutKey() + " " + lost +
                ": the rules in force stay, and changes to them are refused until it holds "
                "layout 2 again");
    }
    return true;
  }
  const std::string rules = rulesPrefix();
  if (!key.starts_with(rules)) return false;
  std::optional<std::string> name = unescapeRuleName(std::string_view(key).substr(rules.size()));
  if (!name) {
    bool came = false;
    {
      base::MutexLock lock(mu_);
      Known& k = *known_;
      const bool had = k.odd_keys.contains(key);
      if (exists && !had) {
        k.odd_keys.insert(key);
        ++k.rule_keys;
        came = true;
      } else if (!exists && had) {
        k.odd_keys.erase(key);
        --k.rule_keys;
      }
      k.rules_revision = std::max(k.rules_revision, revision);
    }
    if (came) logOddKey(key);
    return false;
  }
  return offerRule(*name, {.exists = exists, .revision = revision, .value = exists ? kv.value : ""},
                   false);
}
// Calls of the store's reload, on a blocking-work thread: the etcd thread
// must never wait for the store's writer mutex, whose holder may be waiting
// for the etcd thread.
struct EtcdDocuments::Notifier {
  base::Mutex mu;
  std::function<void()> changed GUARDED_BY(mu);  // null once stopped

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

std::optional<Time> EtcdDocuments::staleSince() const {
  base::MutexLock lock(mu_);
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
    base::MutexLock lock(mu_);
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
    base::MutexLock lock(mu_);
    since.swap(stale_since_);
    stale_since_steady_.store(0);
  }
  if (!since) return;
  const int64_t seconds = std::max<int64_t>(0, Time::now().seconds - since->seconds);
  log::line("policy current again: watching etcd " + member + " after " + std::to_string(seconds) +
            " s in which it may have been stale");
}

std::string EtcdDocuments::unavailable() const {
  base::MutexLock lock(mu_);
  return unavailable_;
}

std::optional<Outage> EtcdDocuments::outage() const {
  base::MutexLock lock(mu_);
  if (unavailable_.empty()) return std::nullopt;
  return Outage{.cause = unavailable_,
                .since = unavailable_since_,
                .tried = connection_.client().endpoints().size()};
}

void EtcdDocuments::setUnavailable(std::string cause, Time since) {
  bool changed = false;
  {
    base::MutexLock lock(mu_);
    changed = unavailable_.empty() != cause.empty();
    if (changed) unavailable_since_ = since;
    unavailable_ = cause;
  }
  if (!changed) return;
  events::emit(cause.empty() ? events::Event{.kind = events::Kind::kStoreAvailable}
                             : events::Event{.kind = events::Kind::kStoreUnavailable,
                                             .fields = {{"cause", cause}}});
  if (cause.empty()) {
    log::line("policy store available again: changes are taken again");
  } else {
    log::line(std::string(kUnavailable) + cause +
              "; decisions go on with the policy in force, changes are refused until it is back");
  }
}

awaitable<Result<int64_t>> EtcdDocuments::readKeys() {
  // In one transaction, so that every key is seen at one revision.
  etcd::Txn txn{.success = {etcd::Op::get(rulesPrefix(), true), etcd::Op::get(settingsKey()),
                            etcd::Op::get(layoutKey())}};
  Result<etcd::TxnResult> read = co_await connection_.client().txn(std::move(txn));
  if (!read) co_return std::unexpected(read.error());
  if (read->results.size() != 3) co_return fail("etcd: the read of the policy answered oddly");
  const int64_t at = read->revision;
  std::vector<std::string> new_odd;
  {
    base::MutexLock lock(mu_);
    Known& k = *known_;
    std::map<std::string, EtcdKeyState, std::less<>> rules;
    const std::set<std::string, std::less<>> was_odd = std::move(k.odd_keys);
    k.odd_keys.clear();
    const std::string prefix = rulesPrefix();
    for (etcd::KeyValue& kv : read->results[0].kvs) {
      std::optional<std::string> name =
          unescapeRuleName(std::string_view(kv.key).substr(prefix.size()));
      if (!name) {
        if (!was_odd.contains(kv.key)) new_odd.push_back(kv.key);
        k.odd_keys.insert(kv.key);
        continue;
      }
      rules[*name] = {.exists = true, .revision = kv.mod_revision, .value = std::move(kv.value)};
    }
    k.rule_keys = static_cast<int64_t>(read->results[0].kvs.size());
    // What is gone was removed by `at`.
    for (auto& [name, state] : k.rules) {
      if (!rules.contains(name)) rules[name] = {.exists = false, .revision = at};
    }
    k.rules.swap(rules);
    k.rules_revision = std::max(k.rules_revision, at);
    k.changed.clear();
    k.reread = true;
  }
  for (const std::string& key : new_odd) logOddKey(key);
  const auto state = [at](std::vector<etcd::KeyValue>& kvs) {
    if (kvs.empty()) return std::tuple(etcd::KeyValue{}, false, at);
    return std::tuple(std::move(kvs.front()), true, kvs.front().mod_revision);
  };
  for (size_t i : {size_t{1}, size_t{2}}) {
    auto [kv, exists, revision] = state(read->results[i].kvs);
    if (!exists) kv.key = i == 1 ? settingsKey() : layoutKey();
    take(kv, exists, revision);
  }
  co_return at;
}

// What a migration or import writes as layout 2.
struct EtcdDocuments::Source {
  std::string from;  // for the log and the audit trail
  RuleMap rules;
  // The layout-1 key it was read from (compared: nobody may have changed
  // it meanwhile); none: it must still be absent.
  std::optional<int64_t> old_policy_revision;
  // Settings to write (from a file), the settings key then still absent.
  std::optional<std::string> settings;
  bool import = false;
};

namespace {

// A file to import, checked the way a start checks it.
Result<std::optional<std::string>> readForImport(DocumentKind kind, const std::string& path) {
  FileId id;
  Result<FileRead> file = readRegularFile(path, &id);
  if (!file) return std::unexpected(file.error());
  if (file->missing) return std::optional<std::string>();
  std::string unusable;
  if (kind == DocumentKind::kPolicy) {
    if (auto rules = decodePolicyFile(file->bytes); !rules) unusable = rules.error().message;
  } else {
    if (auto settings = decodeSettingsFile(file->bytes); !settings) {
      unusable = settings.error().message;
    }
  }
  if (!unusable.empty()) return fail("parse " + path + ": " + unusable);
  return std::optional<std::string>(std::move(file->bytes));
}

const etcd::KeyValue* first(const etcd::TxnResult& read, size_t i) {
  return i < read.results.size() && !read.results[i].kvs.empty() ? &read.results[i].kvs.front()
                                                                 : nullptr;
}

}  // namespace

Status EtcdDocuments::open(const std::string& policy_file, const std::string& settings_file) {
  const auto began = std::chrono::steady_clock::now();
  bool said_waiting = false;
  for (int attempt = 1;; ++attempt) {
    etcd::Txn look{.success = {etcd::Op::get(layoutKey()), etcd::Op::get(oldPolicyKey()),
                               etcd::Op::get(settingsKey()),
                               etcd::Op::getKeysOnly(migratingKey())}};
    Result<etcd::TxnResult> read = connection_.run(connection_.client().txn(std::move(look)));
    if (!read) return fail(std::string(kUnavailable) + read.error().message);
    if (const etcd::KeyValue* layout = first(*read, 0)) {
      if (layout->value == kLayout) break;
      return fail("etcd key " + layoutKey() + " holds layout " + quoted(layout->value) +
                  ", which this version does not know (it keeps the policy as layout " +
                  std::string(kLayout) + ")");
    }
    if (first(*read, 3) != nullptr) {
      if (!std::exchange(said_waiting, true)) {
        log::line("another instance is migrating etcd prefix " + prefix_ +
                  " to layout 2; waiting for it");
      }
      if (std::chrono::steady_clock::now() - began > kMostWaitForMigration) {
        return fail("etcd prefix " + prefix_ + ": another instance began to migrate it and has " +
                    "not finished in " + std::to_string(kMostWaitForMigration.count()) +
                    " s (key " + migratingKey() + ")");
      }
      std::this_thread::sleep_for(kMigrationPoll);
      continue;
    }
    Source source;
    if (const etcd::KeyValue* old = first(*read, 1)) {
      Result<RuleMap> rules = decodePolicyFile(old->value);
      if (!rules) return fail("parse etcd " + oldPolicyKey() + ": " + rules.error().message);
      source.from = "layout 1";
      source.rules = std::move(*rules);
      source.old_policy_revision = old->mod_revision;
    } else if (first(*read, 2) != nullptr) {
      source.from = "layout 1";  // the settings alone
    } else {
      source.import = true;
      Result<std::optional<std::string>> policy = readForImport(DocumentKind::kPolicy, policy_file);
      if (!policy) return std::unexpected(policy.error());
      Result<std::optional<std::string>> settings =
          readForImport(DocumentKind::kSettings, settings_file);
      if (!settings) return std::unexpected(settings.error());
      if (*policy) {
        source.rules = std::move(*decodePolicyFile(**policy));
        source.from = policy_file;
      }
      if (*settings) {
        source.settings = std::move(**settings);
        source.from += (source.from.empty() ? "" : " and ") + settings_file;
      }
    }
    Result<bool> done = migrate(source);
    if (!done) return std::unexpected(done.error());
    if (*done) break;
    if (attempt == 20) {
      return fail("etcd prefix " + prefix_ +
                  ": could not bring it to layout 2, other writers kept changing it");
    }
  }
  Result<int64_t> read = connection_.run(readKeys());
  if (!read) return fail(std::string(kUnavailable) + read.error().message);
  watch_from_ = *read + 1;
  return {};
}

Result<bool> EtcdDocuments::migrate(const Source& source) {
  etcd::Client& client = connection_.client();
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& [name, rule] : source.rules) {
    if (!rule) continue;  // a name without a rule is no key
    records.emplace_back(ruleKey(name), encodeRuleRecord(*rule));
    const int64_t bytes =
        static_cast<int64_t>(records.back().first.size() + records.back().second.size()) +
        kRequestOverhead;
    if (bytes > limits_.max_request_bytes) {
      return fail(tooLargeText("rule " + quoted(name),
                               static_cast<int64_t>(records.back().second.size()), limits_));
    }
  }
  Result<etcd::Lease> lease = connection_.run(client.leaseGrant(kMigratingLease));
  if (!lease) return fail(std::string(kUnavailable) + lease.error().message);
  const std::string holder = "an instance migrating to layout 2";
  etcd::Txn claim{
      .compare = {etcd::Compare::absent(layoutKey()), etcd::Compare::absent(migratingKey())},
      .success = {etcd::Op::put(migratingKey(), holder, lease->id)}};
  claim.compare.push_back(
      source.old_policy_revision
          ? etcd::Compare::modRevision(oldPolicyKey(), *source.old_policy_revision)
          : etcd::Compare::absent(oldPolicyKey()));
  if (source.import) claim.compare.push_back(etcd::Compare::absent(settingsKey()));
  Result<etcd::TxnResult> claimed = connection_.run(client.txn(std::move(claim)));
  if (!claimed) return fail(std::string(kUnavailable) + claimed.error().message);
  const auto release = [&] { (void)connection_.run(client.leaseRevoke(lease->id)); };
  if (!claimed->succeeded) {
    release();
    return false;
  }
  const int64_t claimed_at = claimed->revision;
  // Every write holds only while the claim does: an instance whose lease
  // ran out writes nothing more.
  const auto holding = [&] { return etcd::Compare::createdAt(migratingKey(), claimed_at); };
  // What an earlier try left under the rules' prefix goes first.
  std::vector<etcd::Txn> steps;
  steps.push_back({.compare = {holding()}, .success = {etcd::Op::remove(rulesPrefix(), true)}});
  const int64_t most_ops = std::max<int64_t>(1, std::min<int64_t>(limits_.max_txn_ops, 128));
  const int64_t most_bytes = std::max<int64_t>(1, limits_.max_request_bytes / 2);
  int64_t bytes = 0;
  for (auto& [key, record] : records) {
    const int64_t size = static_cast<int64_t>(key.size() + record.size()) + kOpOverhead;
    etcd::Txn& last = steps.back();
    if (steps.size() == 1 || static_cast<int64_t>(last.success.size()) >= most_ops ||
        bytes + size > most_bytes) {
      steps.push_back({.compare = {holding()}});
      bytes = 0;
    }
    steps.back().success.push_back(etcd::Op::put(key, std::move(record)));
    bytes += size;
  }
  etcd::Txn done{.compare = {holding(), etcd::Compare::absent(layoutKey())},
                 .success = {etcd::Op::put(layoutKey(), std::string(kLayout)),
                             etcd::Op::put(oldPolicyKey(), oldPolicyMarker(rulesPrefix())),
                             etcd::Op::remove(migratingKey())}};
  done.compare.push_back(
      source.old_policy_revision
          ? etcd::Compare::modRevision(oldPolicyKey(), *source.old_policy_revision)
          : etcd::Compare::absent(oldPolicyKey()));
  if (source.settings) {
    done.compare.push_back(etcd::Compare::absent(settingsKey()));
    done.success.push_back(etcd::Op::put(settingsKey(), *source.settings));
  }
  steps.push_back(std::move(done));
  for (etcd::Txn& step : steps) {
    Result<etcd::TxnResult> written = connection_.run(client.txn(std::move(step)));
    if (!written) {
      release();
      return fail(std::string(kUnavailable) + written.error().message);
    }
    if (!written->succeeded) {
      // The claim ran out, or layout 1 was changed by an older version
      // meanwhile: begin again on what is there now.
      release();
      return false;
    }
  }
  (void)connection_.run(client.leaseRevoke(lease->id));
  const size_t rules = records.size();
  if (source.import) {
    if (!source.from.empty()) {
      log::line("imported " + source.from + " into etcd: " + std::to_string(rules) +
                " rules, one key each under " + rulesPrefix());
      migration_ = Migration{.from = source.from, .rules = rules};
    }
  } else {
    log::line("migrated etcd prefix " + prefix_ + " from layout 1 to layout 2: " +
              std::to_string(rules) + " rules, one key each under " + rulesPrefix());
    migration_ = Migration{.from = source.from, .rules = rules};
  }
  return true;
}
void EtcdDocuments::watch(std::function<void()> changed) {
  {
    base::MutexLock lock(notifier_->mu);
    notifier_->changed = std::move(changed);
  }
  connection_.spawn(follow(watch_from_), "policy store: the watch");
}

void EtcdDocuments::stopWatching() {
  base::MutexLock lock(notifier_->mu);
  notifier_->changed = nullptr;
}

void EtcdDocuments::notify() {
  if (notifier_->queued.exchange(true)) return;
  asio::post(blockingPool(), [notifier = notifier_] {
    // Cleared first: a change that comes while this runs queues another.
    notifier->queued.store(false);
    base::MutexLock lock(notifier->mu);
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
        // Out of reach since the watch was lost, not since the read gave up.
        const Time since = lost_at.value_or(Time::now());
        setUnavailable(read.error().message, since);
        markStale(read.error().message, since);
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
        connection_.spawn(probe(probing), "policy store: the watch's probe");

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
          for (const etcd::Event& event : batch->events) {
            changed |= take(event.kv, event.type == etcd::Event::Type::kPut, event.kv.mod_revision);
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
  // What was known when a probe found the keys changed beyond it; still
  // known at the next probe, the watch has not brought the change.
  using Mark = std::tuple<int64_t, int64_t, int64_t, bool, int64_t>;
  std::optional<Mark> behind;
  for (;;) {
    probing->timer.expires_after(kProbeEvery);
    co_await probing->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (probing->done) co_return;
    const std::string member = probing->watch->member();
    const Time asked = Time::now();
    Mark known;
    {
      base::MutexLock lock(mu_);
      const Known& k = *known_;
      known = {k.rules_revision, k.rule_keys, k.settings.revision, k.settings.exists,
               k.layout.revision};
    }
    const auto& [rules_revision, rule_keys, settings_revision, settings_exist, layout_revision] =
        known;
    // No values: what changed since the watch's last news (nothing, while
    // it is current), and how many rules there are.
    etcd::Txn txn{.success = {etcd::Op::keysChangedSince(rulesPrefix(), rules_revision + 1),
                              etcd::Op::countPrefix(rulesPrefix()),
                              etcd::Op::getKeysOnly(settingsKey()),
                              etcd::Op::getKeysOnly(layoutKey())}};
    Result<etcd::TxnResult> read = co_await client.readAt(member, std::move(txn), kProbeTimeout);
    if (probing->done) co_return;
    std::string silent;
    if (!read) {
      silent = read.error().message;
    } else if (read->results.size() != 4) {
      silent = "etcd " + member + ": the read of the policy's keys answered oddly";
    } else {
      const std::vector<etcd::KeyValue>& settings = read->results[2].kvs;
      const std::vector<etcd::KeyValue>& layout = read->results[3].kvs;
      const bool changed =
          !read->results[0].kvs.empty() || read->results[1].count != rule_keys ||
          settings.empty() == settings_exist ||
          (!settings.empty() && settings.front().mod_revision > settings_revision) ||
          (!layout.empty() && layout.front().mod_revision > layout_revision);
      if (!changed) {
        behind.reset();
      } else if (behind && *behind == known) {
        silent = "etcd " + member + ": the watch has not brought a change of the keys under " +
                 prefix_ + " made by revision " + std::to_string(read->revision);
      } else {
        behind = known;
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
