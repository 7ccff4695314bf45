// The policy (every rule) and the settings as readers see them: State, an
// immutable snapshot of both with each allowlist compiled for matching, and
// Draft, the writer's working copy a new one is built from. A snapshot is
// built by the store's single writer and never changes afterwards, so any
// number of threads read it without a lock, for as long as they hold it.
#ifndef QUAYLOCK_STORE_STATE_H_
#define QUAYLOCK_STORE_STATE_H_

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "addr/allowlist.h"
#include "base/metrics.h"
#include "base/time.h"
#include "dns/table.h"
#include "store/hosts.h"
#include "store/model.h"

namespace quaylock::store {

// What an allowlist is compiled against besides its entries: the time (an
// entry that has expired is left out) and what DNS names stand for (a name
// is compiled as the addresses it resolved to). Both change without the
// rules or settings changing, and the store compiles again when they do, so that a
// decision never looks at a clock or waits for DNS.
struct Dynamic {
  Time now;
  std::shared_ptr<const dns::NameTable> names;  // null: no name resolved yet
};

// What compiling a list found besides the allowlist; each only ever set or
// lowered, so that one record gathers several lists.
struct CompileNotes {
  Time next_expiry;      // the soonest expiry still ahead; zero: none
  bool dynamic = false;  // an entry expires or is a DNS name
  bool expired = false;  // an entry has expired and waits for the sweep
};

// The entries that match now, as an allowlist.
addr::Allowlist compileEntries(const AllowEntries& entries, const Dynamic& dynamic,
                               CompileNotes* notes);

// One rule of a snapshot, its switches already migrated.
class CompiledRule {
 public:
  CompiledRule(ProxyRule rule, const Dynamic& dynamic);

  const ProxyRule& rule() const { return rule_; }
  // rule().ips compiled: the addresses DNS names stand for, without expired
  // entries; the entry texts stay in rule() for files and listings.
  const addr::Allowlist& allowlist() const { return allowlist_; }
  // Whether an entry expires or is a DNS name (the compiled form then
  // depends on the time and on DNS answers), the soonest expiry still
  // ahead, and whether an expired entry waits for the sweep.
  const CompileNotes& notes() const { return notes_; }
  bool dynamic() const { return notes_.dynamic; }
  // normalizeCountryList(rule().allowed_countries).
  const std::vector<std::string>& countries() const { return countries_; }

  // The decision counters of this rule's proxy, found in `by_name` at the
  // first decision and kept, so later decisions do not look the name up.
  metrics::Counters<4>& decisionCounters(std::string_view name,
                                         metrics::CountersByName<4>& by_name) const;

 private:
  ProxyRule rule_;
  CompileNotes notes_;
  addr::Allowlist allowlist_;
  std::vector<std::string> countries_;
  mutable std::atomic<metrics::Counters<4>*> counters_{nullptr};
};

class CompiledSettings {
 public:
  CompiledSettings(Settings settings, const Dynamic& dynamic);

  const Settings& settings() const { return settings_; }
  const addr::Allowlist& admins() const { return admins_; }
  // Only addresses and networks: a reverse proxy is never named by DNS.
  const addr::Allowlist& trusted_proxies() const { return trusted_proxies_; }
  const CompileNotes& notes() const { return notes_; }
  bool dynamic() const { return notes_.dynamic; }

 private:
  Settings settings_;
  CompileNotes notes_;
  addr::Allowlist admins_;
  addr::Allowlist trusted_proxies_;
};

// Every name in ascending byte order; a null pointer is a name that holds
// no rule (null in the policy file).
using RuleTable = std::map<std::string, std::shared_ptr<const CompiledRule>, std::less<>>;

// What a snapshot holds: the policy and the settings, compiled. "Policy"
// names the rules alone, as the policy file holds them.
class State {
 public:
  State();  // no rules, default settings
  State(std::shared_ptr<const RuleTable> rules, std::shared_ptr<const CompiledSettings> settings,
        std::shared_ptr<const dns::NameTable> names = nullptr);
  // The same with the host table of an earlier state over the very same
  // rules (only the settings changed).
  State(std::shared_ptr<const RuleTable> rules, std::shared_ptr<const CompiledSettings> settings,
        std::shared_ptr<const dns::NameTable> names, std::shared_ptr<const HostTable> hosts);

  // The rule of a proxy (exact, case-sensitive name), or null when it has none.
  const CompiledRule* find(std::string_view name) const;
  const RuleTable& rules() const { return *rules_; }
  const CompiledSettings& settings() const { return *settings_; }
  const std::shared_ptr<const RuleTable>& rulesPtr() const { return rules_; }
  const std::shared_ptr<const CompiledSettings>& settingsPtr() const { return settings_; }
  // What DNS names stood for when this state was compiled; null when no
  // name was resolved yet.
  const std::shared_ptr<const dns::NameTable>& names() const { return names_; }
  // The addresses a DNS name entry stood for then (null: none known).
  const dns::Resolution* resolution(std::string_view name) const;
  // The rules' hosts; empty when no rule lists one.
  const HostTable& hosts() const { return *hosts_; }
  const std::shared_ptr<const HostTable>& hostsPtr() const { return hosts_; }
  // The soonest expiry of an entry still matching, over every rule and the
  // settings; the zero time: none.
  Time nextExpiry() const { return next_expiry_; }
  // Whether a rule or the settings hold an entry expired by the time they
  // were compiled, which the sweep is to remove.
  bool holdsExpired() const { return holds_expired_; }

 private:
  // Apart, so that a change of one never copies the other.
  std::shared_ptr<const RuleTable> rules_;
  std::shared_ptr<const CompiledSettings> settings_;
  std::shared_ptr<const dns::NameTable> names_;
  std::shared_ptr<const HostTable> hosts_;
  Time next_expiry_;
  bool holds_expired_ = false;
};

using Snapshot = std::shared_ptr<const State>;

// A writer's working copy of a snapshot. Rules are copied only when edited,
// so a change to one rule copies that rule, not the others.
class Draft {
 public:
  // Edited rules are compiled against `dynamic`; by default the time now
  // and the names `base` was compiled with.
  explicit Draft(Snapshot base);
  Draft(Snapshot base, Dynamic dynamic);

  // The snapshot the draft was made from: inside Store::update(), the
  // current state as the edit begins, before any change of the draft.
  const State& base() const { return *base_; }

  // The rule as it stands in the draft, or null when the name has none.
  const ProxyRule* find(std::string_view name) const;
  // Whether the name is present, also when it holds no rule.
  bool contains(std::string_view name) const;
  // A changeable copy of the named rule; null when the name has no rule.
  ProxyRule* edit(std::string_view name);
  // Inserts or replaces the rule of a name.
  void put(std::string name, ProxyRule rule);
  // Removes the name; false when it was not present.
  bool erase(std::string_view name);

  const Settings& settings() const;
  Settings& editSettings();

  // The names whose rule was edited, put or erased (an edit may have left
  // a rule as it was), in ascending order.
  const std::set<std::string, std::less<>>& touchedRules() const { return touched_; }

  bool changed() const { return rulesChanged() || settingsChanged(); }
  bool rulesChanged() const { return rules_changed_; }
  bool settingsChanged() const { return settings_.has_value(); }

  // The new snapshot.
  Snapshot build() &&;

 private:
  Snapshot base_;
  Dynamic dynamic_;
  RuleTable rules_;  // valid when rules_changed_
  bool rules_changed_ = false;
  std::map<std::string, ProxyRule, std::less<>> edited_;
  std::set<std::string, std::less<>> touched_;
  std::optional<Settings> settings_;

  const RuleTable& currentTable() const { return rules_changed_ ? rules_ : base_->rules(); }
  RuleTable& mutableTable();
};

// The proxy whose rule has exactly this token (each comparison in constant
// time), or empty text. Names without a rule and empty tokens never match.
std::string findProxyNameForToken(const State& state, std::string_view token);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_STATE_H_
