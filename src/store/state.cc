/*
 * Turns stored records into the compiled form that decisions read, and a writer's edits into the
 * next snapshot. Entry lists go through compileEntries, which yields an allowlist and notes on
 * what hangs on time or DNS; State folds those notes into one next expiry. A Draft copies the
 * table of rule pointers at its first rule change, keeps edited rules in plain form beside it, and
 * compiles just those in build(), so that snapshots share untouched rules. build() takes the draft
 * apart and comes last.
 */
#include "store/state.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/country.h"
#include "dns/name.h"

namespace quaylock::store {
namespace {

// The zero time means none on both sides: with *out zero, 50 gives 50, then 30 gives 30, then 40
// or the zero time leaves 30.
void soonest(Time* out, Time t) {
  if (!t.isZero() && (out->isZero() || t < *out)) *out = t;
}

// Rules are taken in ascending name order, so that a host two rules list
// (only a hand-edited shared store can hold one) goes to the same rule on
// every instance.
std::shared_ptr<const HostTable> compileHosts(const RuleTable& rules) {
  static const auto kNone = std::make_shared<const HostTable>();
  std::shared_ptr<HostTable> table;
  for (const auto& [name, rule] : rules) {
    if (!rule || rule->rule().hosts.empty()) continue;
    if (!table) table = std::make_shared<HostTable>();
    table->add(name, *rule);
  }
  if (!table) return kNone;
  return table;
}

}  // namespace

addr::Allowlist compileEntries(const AllowEntries& entries, const Dynamic& dynamic,
                               CompileNotes* notes) {
  addr::Allowlist::Builder builder;
  for (const AllowEntry& e : entries) {
    if (!e.expires_at.isZero()) {
      // Set for an expired entry too: State's constructor passes over rules not marked dynamic, so
      // holdsExpired() would miss this one.
      notes->dynamic = true;
      if (e.expiredBy(dynamic.now)) {
        notes->expired = true;
        continue;
      }
      soonest(&notes->next_expiry, e.expires_at);
    }
    if (!dns::isHostname(e.ip)) {
      builder.add(e.ip);
      continue;
    }
    // Marked even while the name has no addresses, so that a recompile takes the rule up again
    // once DNS has answered.
    notes->dynamic = true;
    if (!dynamic.names) continue;
    auto found = dynamic.names->find(dns::nameKey(e.ip));
    if (found == dynamic.names->end()) continue;
    for (const std::string& address : found->second.addresses) builder.add(address);
  }
  return std::move(builder).build();
}

// The member order in the class matters: notes_ is built before allowlist_, whose initialiser
// fills it. The lists are read from rule_ because the parameter has been moved from.
CompiledRule::CompiledRule(ProxyRule rule, const Dynamic& dynamic)
    : rule_(std::move(rule)),
      allowlist_(compileEntries(rule_.ips, dynamic, &notes_)),
      countries_(normalizeCountryList(rule_.allowed_countries)) {}

metrics::Counters<4>& CompiledRule::decisionCounters(std::string_view name,
                                                     metrics::CountersByName<4>& by_name) const {
  // Threads that meet a null pointer together each look the name up and store what they found.
  // Once it is set, both arguments go unused, so callers must pass the same name and registry
  // throughout. A recompiled rule starts from null again.
  metrics::Counters<4>* counters = counters_.load(std::memory_order_acquire);
  if (counters == nullptr) {
    counters = &by_name.get(name);
    counters_.store(counters, std::memory_order_release);
  }
  return *counters;
}

// Both lists write to one set of notes. The trusted proxies are compiled without names, so a DNS
// name among them adds no address, though it still marks the settings dynamic.
CompiledSettings::CompiledSettings(Settings settings, const Dynamic& dynamic)
    : settings_(std::move(settings)),
      admins_(compileEntries(settings_.admin_ips, dynamic, &notes_)),
      trusted_proxies_(
          compileEntries(settings_.trusted_proxies, Dynamic{.now = dynamic.now}, &notes_)) {}

State::State()
    : rules_(std::make_shared<const RuleTable>()),
      settings_(std::make_shared<const CompiledSettings>(Settings{}, Dynamic{})),
      hosts_(compileHosts(*rules_)) {}

// rules is copied, not moved: arguments are evaluated in no fixed order, and a move could empty it
// before compileHosts reads it.
State::State(std::shared_ptr<const RuleTable> rules,
             std::shared_ptr<const CompiledSettings> settings,
             std::shared_ptr<const dns::NameTable> names)
    : State(rules, std::move(settings), std::move(names), compileHosts(*rules)) {}

State::State(std::shared_ptr<const RuleTable> rules,
             std::shared_ptr<const CompiledSettings> settings,
             std::shared_ptr<const dns::NameTable> names, std::shared_ptr<const HostTable> hosts)
    : rules_(std::move(rules)),
      settings_(std::move(settings)),
      names_(std::move(names)),
      hosts_(std::move(hosts)) {
  next_expiry_ = settings_->notes().next_expiry;
  holds_expired_ = settings_->notes().expired;
  for (const auto& [name, rule] : *rules_) {
    if (!rule || !rule->dynamic()) continue;
    soonest(&next_expiry_, rule->notes().next_expiry);
    holds_expired_ |= rule->notes().expired;
  }
}

const dns::Resolution* State::resolution(std::string_view name) const {
  if (!names_) return nullptr;
  auto found = names_->find(dns::nameKey(name));
  return found == names_->end() ? nullptr : &found->second;
}

const CompiledRule* State::find(std::string_view name) const {
  auto it = rules_->find(name);
  return it == rules_->end() ? nullptr : it->second.get();
}

Draft::Draft(Snapshot base) : Draft(base, Dynamic{.now = Time::now(), .names = base->names()}) {}

Draft::Draft(Snapshot base, Dynamic dynamic)
    : base_(std::move(base)), dynamic_(std::move(dynamic)) {}

RuleTable& Draft::mutableTable() {
  if (!rules_changed_) {
    rules_ = base_->rules();  // copies pointers, not rules
    rules_changed_ = true;
  }
  return rules_;
}

const ProxyRule* Draft::find(std::string_view name) const {
  if (auto it = edited_.find(name); it != edited_.end()) return &it->second;
  const RuleTable& table = currentTable();
  auto it = table.find(name);
  if (it == table.end() || !it->second) return nullptr;
  return &it->second->rule();
}

bool Draft::contains(std::string_view name) const {
  return edited_.contains(name) || currentTable().contains(name);
}

ProxyRule* Draft::edit(std::string_view name) {
  if (auto it = edited_.find(name); it != edited_.end()) return &it->second;
  // Looking a name up changes nothing: a draft that only looked is not
  // written.
  const RuleTable& current = currentTable();
  if (auto it = current.find(name); it == current.end() || !it->second) return nullptr;
  // The name is searched again because the first call here replaces the base's table with a copy,
  // to which an iterator into the base's does not belong.
  RuleTable& table = mutableTable();
  auto it = table.find(name);
  touched_.emplace(it->first);
  return &edited_.emplace(it->first, it->second->rule()).first->second;
}

void Draft::put(std::string name, ProxyRule rule) {
  RuleTable& table = mutableTable();
  // A new name gets a null placeholder, which build() replaces with the compiled rule; until then
  // find() looks in edited_ first.
  table.try_emplace(name);
  touched_.insert(name);
  edited_.insert_or_assign(std::move(name), std::move(rule));
}

bool Draft::erase(std::string_view name) {
  bool was_edited = false;
  if (auto it = edited_.find(name); it != edited_.end()) {
    // Left in place, the edited copy would be inserted again by build().
    edited_.erase(it);
    was_edited = true;
  }
  if (!currentTable().contains(name)) return was_edited;
  RuleTable& table = mutableTable();
  touched_.emplace(name);
  table.erase(table.find(name));
  return true;
}

const Settings& Draft::settings() const {
  return settings_ ? *settings_ : base_->settings().settings();
}

Settings& Draft::editSettings() {
  // The call itself marks the settings changed, even if the caller then alters nothing.
  if (!settings_) settings_ = base_->settings().settings();
  return *settings_;
}

Snapshot Draft::build() && {
  if (!changed()) return base_;
  std::shared_ptr<const RuleTable> rules = base_->rulesPtr();
  if (rules_changed_) {
    for (auto& [name, rule] : edited_) {
      rules_.insert_or_assign(name,
                              std::make_shared<const CompiledRule>(std::move(rule), dynamic_));
    }
    rules = std::make_shared<const RuleTable>(std::move(rules_));
  }
  auto settings = settings_
                      ? std::make_shared<const CompiledSettings>(std::move(*settings_), dynamic_)
                      : base_->settingsPtr();
  // The rule table is the base's own, so its host table still fits and is not compiled again.
  if (!rules_changed_) {
    return std::make_shared<const State>(std::move(rules), std::move(settings), dynamic_.names,
                                         base_->hostsPtr());
  }
  return std::make_shared<const State>(std::move(rules), std::move(settings), dynamic_.names);
}

std::string findProxyNameForToken(const State& state, std::string_view token) {
  if (token.empty()) return {};
  for (const auto& [name, compiled] : state.rules()) {
    if (!compiled) continue;
    const std::string& own = compiled->rule().token;
    // CRYPTO_memcmp takes one length for both texts, so they must be equally long before it is
    // called.
    if (own.empty() || own.size() != token.size()) continue;
    // Looks at every byte whatever differs, so timing tells nothing.
    if (CRYPTO_memcmp(own.data(), token.data(), token.size()) == 0) return name;
  }
  return {};
}

}  // namespace quaylock::store
