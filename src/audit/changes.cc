/*
 * Turns two versions of a rule, of the settings or of the whole rule table into a before/after
 * pair of JSON values, and queues that pair as an audit line through recordChange(). The compare
 * functions start from two empty objects, add a key to both sides for a field that differs, and
 * return nullopt when nothing was added, which the record functions take as nothing to write. An
 * edit of one rule is bracketed by RuleVersions: start() before it, capture() after it, then
 * recordRuleChange() with both copies. A reload compares two snapshots instead, matching rules by
 * name and reusing the single-rule comparison for each pair that differs.
 */
#include "audit/changes.h"

#include <set>
#include <string>
#include <vector>

namespace quaylock::audit {
namespace {

boost::json::array texts(const std::vector<std::string>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Takes the text of an entry alone, so nothing else an entry holds reaches the audit line.
boost::json::array entryTexts(const store::AllowEntries& entries) {
  boost::json::array out;
  out.reserve(entries.size());
  for (const store::AllowEntry& e : entries) out.emplace_back(e.ip);
  return out;
}

// The texts of `from` that `other` does not hold, in the order of `from`.
boost::json::array missingFrom(const store::AllowEntries& from, const store::AllowEntries& other) {
  // Holds views of the strings in `other`, which must stay unchanged until the return. Being a
  // set, it ignores repeats there, while a text repeated in `from` and absent from `other` comes
  // out as often as it is listed.
  std::set<std::string_view> kept;
  for (const store::AllowEntry& e : other) kept.insert(e.ip);
  boost::json::array out;
  for (const store::AllowEntry& e : from) {
    if (!kept.contains(e.ip)) out.emplace_back(e.ip);
  }
  return out;
}

// Puts the texts that went and came under `key`, when there are any.
void entriesChange(Change& change, std::string_view key, const store::AllowEntries& before,
                   const store::AllowEntries& after) {
  // Compared by text in both directions: from [A, B] to [B, C], A went and C came. A mere
  // reordering leaves both lists empty and is no change.
  boost::json::array gone = missingFrom(before, after);
  boost::json::array came = missingFrom(after, before);
  if (gone.empty() && came.empty()) return;
  // Both sides get the key even if one list is empty, so a pure addition reads as [] before and
  // the new texts after.
  change.first.as_object()[key] = std::move(gone);
  change.second.as_object()[key] = std::move(came);
}

// Both halves of `change` must already be objects, as emptyChange() makes them, because
// as_object() does not turn a null into one.
void valueChange(Change& change, std::string_view key, bool before, bool after) {
  if (before == after) return;
  change.first.as_object()[key] = before;
  change.second.as_object()[key] = after;
}

Change emptyChange() { return {boost::json::object(), boost::json::object()}; }

// get_object() does not check the kind of value, so this is for pairs begun with emptyChange(),
// not for those where null stands for a missing rule.
bool isEmpty(const Change& change) {
  return change.first.get_object().empty() && change.second.get_object().empty();
}

// Stands in for the token wherever a rule is recorded, so that the token itself is not written to
// the trail.
const char* tokenWord(const std::string& token) { return token.empty() ? "none" : "set"; }

}  // namespace

boost::json::value ruleValue(const store::ProxyRule& rule) {
  boost::json::object out;
  out["ips"] = entryTexts(rule.ips);
  out["allowedCountries"] = texts(rule.allowed_countries);
  out["ipWhitelist"] = rule.ip_allowlist;
  out["geoRestrict"] = rule.geo_restrict;
  out["caddyAuth"] = rule.caddy_auth;
  out["token"] = tokenWord(rule.token);
  // Only when set, so that a rule without them is recorded as before.
  if (!rule.self_service_ttl.empty()) out["selfServiceTTL"] = rule.self_service_ttl;
  // Zero counts as not set here.
  if (rule.self_service_max != 0) out["selfServiceMax"] = rule.self_service_max;
  if (rule.requests) out["requests"] = true;
  if (!rule.hosts.empty()) out["hosts"] = texts(rule.hosts);
  return out;
}

std::optional<Change> ruleChange(const std::optional<store::ProxyRule>& before,
                                 const std::optional<store::ProxyRule>& after) {
  return ruleChange(before ? &*before : nullptr, after ? &*after : nullptr);
}

std::optional<Change> ruleChange(const store::ProxyRule* before, const store::ProxyRule* after) {
  if (!before && !after) return std::nullopt;
  // A null half means there was no rule on that side, which differs from an empty object; the
  // other half is the whole rule, not just some fields.
  if (!before) return Change{nullptr, ruleValue(*after)};
  if (!after) return Change{ruleValue(*before), nullptr};
  Change change = emptyChange();
  entriesChange(change, "ips", before->ips, after->ips);
  // Unlike the entries, the countries are compared as whole lists, so a new order alone counts as
  // a change and both full lists are recorded.
  if (before->allowed_countries != after->allowed_countries) {
    change.first.as_object()["allowedCountries"] = texts(before->allowed_countries);
    change.second.as_object()["allowedCountries"] = texts(after->allowed_countries);
  }
  valueChange(change, "ipWhitelist", before->ip_allowlist, after->ip_allowlist);
  valueChange(change, "geoRestrict", before->geo_restrict, after->geo_restrict);
  valueChange(change, "caddyAuth", before->caddy_auth, after->caddy_auth);
  valueChange(change, "requests", before->requests, after->requests);
  // The tokens themselves are compared, not their words: a replaced token is "set" on both sides
  // and would otherwise go unnoticed. Replacing one gives "set" and "rotated", a first one "none"
  // and "issued", a removal "set" and "none".
  if (before->token != after->token) {
    change.first.as_object()["token"] = tokenWord(before->token);
    change.second.as_object()["token"] = after->token.empty()    ? "none"
                                         : before->token.empty() ? "issued"
                                                                 : "rotated";
  }
  if (before->self_service_ttl != after->self_service_ttl) {
    change.first.as_object()["selfServiceTTL"] = before->self_service_ttl;
    change.second.as_object()["selfServiceTTL"] = after->self_service_ttl;
  }
  if (before->self_service_max != after->self_service_max) {
    change.first.as_object()["selfServiceMax"] = before->self_service_max;
    change.second.as_object()["selfServiceMax"] = after->self_service_max;
  }
  if (before->hosts != after->hosts) {
    change.first.as_object()["hosts"] = texts(before->hosts);
    change.second.as_object()["hosts"] = texts(after->hosts);
  }
  // Reached with nothing added when the versions differ just in something not compared here, such
  // as the order of the entries.
  if (isEmpty(change)) return std::nullopt;
  return change;
}

std::optional<Change> settingsChange(const store::Settings& before, const store::Settings& after) {
  Change change = emptyChange();
  valueChange(change, "strictUnlisted", before.strict_unlisted, after.strict_unlisted);
  entriesChange(change, "adminIPs", before.admin_ips, after.admin_ips);
  entriesChange(change, "trustedProxies", before.trusted_proxies, after.trusted_proxies);
  if (isEmpty(change)) return std::nullopt;
  return change;
}

std::optional<Change> rulesChange(const store::State& before, const store::State& after) {
  Change change = emptyChange();
  const store::RuleTable& was = before.rules();
  const store::RuleTable& now = after.rules();
  // Both tables in name order at once. A rule a reload did not touch keeps
  // its compiled form, so the same pointer means the same rule: only the
  // rules that changed are compared (a reload of one rule of thousands
  // compares one).
  auto a = was.begin(), b = now.begin();
  while (a != was.end() || b != now.end()) {
    // The smaller name is taken, or both when the names are equal, so each pass advances at least
    // one side. With {a, c} before and {b, c} after, the passes see a removed, b added, then c on
    // both sides. This relies on both tables being sorted by name.
    const bool take_a = b == now.end() || (a != was.end() && a->first <= b->first);
    const bool take_b = a == was.end() || (b != now.end() && b->first <= a->first);
    // Chosen before the iterators move on; afterwards they point at the next rules.
    const std::string& name = take_a ? a->first : b->first;
    const store::CompiledRule* old_rule = take_a ? a->second.get() : nullptr;
    const store::CompiledRule* new_rule = take_b ? b->second.get() : nullptr;
    if (take_a) ++a;
    if (take_b) ++b;
    if (old_rule == new_rule) continue;
    std::optional<Change> one =
        ruleChange(old_rule ? &old_rule->rule() : nullptr, new_rule ? &new_rule->rule() : nullptr);
    // A rule may have a new compiled form and still show no recorded difference; its name is then
    // left out.
    if (!one) continue;
    change.first.as_object()[name] = std::move(one->first);
    change.second.as_object()[name] = std::move(one->second);
  }
  if (isEmpty(change)) return std::nullopt;
  return change;
}

namespace {

// Returns a copy, because the draft goes on being edited between start() and capture().
std::optional<store::ProxyRule> ruleIn(const store::Draft& draft, std::string_view name) {
  const store::ProxyRule* rule = draft.find(name);
  if (rule == nullptr) return std::nullopt;
  return *rule;
}

}  // namespace

void RuleVersions::start(const store::Draft& draft, std::string_view name) {
  before = ruleIn(draft, name);
}

void RuleVersions::capture(const store::Draft& draft, std::string_view name) {
  after = ruleIn(draft, name);
}

void recordRuleChange(AuditLog* audit, std::string actor, std::string source,
                      std::string_view action, std::string_view proxy,
                      const RuleVersions& versions) {
  // With no rule in either version, as when neither start() nor capture() found one, there is
  // nothing to record.
  std::optional<Change> change = ruleChange(versions.before, versions.after);
  if (!change) return;
  recordChange(audit, {.actor = std::move(actor),
                       .source = std::move(source),
                       .action = std::string(action),
                       .proxy = std::string(proxy),
                       .before = std::move(change->first),
                       .after = std::move(change->second)});
}

// Sets "ips" on both sides even when the lists are empty, so a caller that wants no line for an
// unchanged rule must check that first.
Change ipsChange(boost::json::array gone, boost::json::array came) {
  Change change = emptyChange();
  change.first.as_object()["ips"] = std::move(gone);
  change.second.as_object()["ips"] = std::move(came);
  return change;
}

void recordSettingsChange(AuditLog* audit, std::string actor, std::string source,
                          const store::Settings& before, const store::Settings& after) {
  std::optional<Change> change = settingsChange(before, after);
  if (!change) return;
  recordChange(audit, {.actor = std::move(actor),
                       .source = std::move(source),
                       .action = std::string(action::kSettingsSet),
                       .before = std::move(change->first),
                       .after = std::move(change->second)});
}

void recordReload(AuditLog* audit, const store::State& before, const store::State& after,
                  std::string_view actor) {
  // Snapshots that share the same table need no walk through it. Rules and settings are checked
  // separately, so one reload can give two lines, the rules first.
  if (before.rulesPtr() != after.rulesPtr()) {
    if (std::optional<Change> change = rulesChange(before, after)) {
      // The actor matters beyond display: AuditLog::append() keeps lines of "etcd" out of the
      // replica.
      recordChange(audit, {.actor = std::string(actor),
                           .action = std::string(action::kPolicyReload),
                           .before = std::move(change->first),
                           .after = std::move(change->second)});
    }
  }
  if (before.settingsPtr() != after.settingsPtr()) {
    if (std::optional<Change> change =
            settingsChange(before.settings().settings(), after.settings().settings())) {
      recordChange(audit, {.actor = std::string(actor),
                           .action = std::string(action::kSettingsReload),
                           .before = std::move(change->first),
                           .after = std::move(change->second)});
    }
  }
}

// Here "before" is the bare text of `from` and "after" an object, so a reader of the trail cannot
// expect the same shape on both sides.
void recordMigration(AuditLog* audit, const std::string& from, size_t rules) {
  boost::json::object after;
  after["layout"] = 2;
  after["rules"] = rules;
  // Not "etcd": that actor marks what another instance recorded already,
  // and this happens once, here.
  recordChange(audit, {.actor = "migration",
                       .action = std::string(action::kPolicyMigrate),
                       .before = boost::json::value(from),
                       .after = boost::json::value(std::move(after))});
}

}  // namespace quaylock::audit
