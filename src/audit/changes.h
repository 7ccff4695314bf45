// What the audit trail records of a change: the values of a rule or of the
// settings before and after it, and who made it.
//
// "before" and "after" hold only what changed, keyed by field: "ips"
// (before: the entry texts that went; after: those that came),
// "allowedCountries", "ipWhitelist", "geoRestrict", "caddyAuth", "requests",
// "token" (before "set" or "none"; after "rotated", "issued" or "none"),
// "selfServiceTTL" and "selfServiceMax", in that order; for the settings "strictUnlisted",
// "adminIPs" and "trustedProxies" (entry texts that went and came). A rule added has "before" null
// and "after" the whole rule; a rule removed the reverse. A reload has, per proxy name that
// changed, the same under that name. A request that changes nothing records nothing.
#ifndef QUAYLOCK_AUDIT_CHANGES_H_
#define QUAYLOCK_AUDIT_CHANGES_H_

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audit/appender.h"
#include "store/model.h"
#include "store/state.h"

namespace quaylock::audit {

using Change = std::pair<boost::json::value, boost::json::value>;

// The whole rule as the audit shows it (the token as "set" or "none").
boost::json::value ruleValue(const store::ProxyRule& rule);

// What changed between two versions of a rule (nullopt: no rule); nullopt
// when nothing did.
std::optional<Change> ruleChange(const std::optional<store::ProxyRule>& before,
                                 const std::optional<store::ProxyRule>& after);
// The same without copying them; null: no rule.
std::optional<Change> ruleChange(const store::ProxyRule* before, const store::ProxyRule* after);
std::optional<Change> settingsChange(const store::Settings& before, const store::Settings& after);
// The proxies whose rules differ between two snapshots.
std::optional<Change> rulesChange(const store::State& before, const store::State& after);

// A rule before and after one edit. start() at the beginning of the edit
// takes the rule as the draft holds it then (earlier changes of the same
// group of changes included); capture() at its end takes it after.
struct RuleVersions {
  std::optional<store::ProxyRule> before;
  std::optional<store::ProxyRule> after;

  void start(const store::Draft& draft, std::string_view name);
  void capture(const store::Draft& draft, std::string_view name);
};

// Records a stored change of one rule, when it changed anything.
void recordRuleChange(AuditLog* audit, std::string actor, std::string source,
                      std::string_view action, std::string_view proxy,
                      const RuleVersions& versions);
// Records a stored change of the settings, when it changed anything.
void recordSettingsChange(AuditLog* audit, std::string actor, std::string source,
                          const store::Settings& before, const store::Settings& after);
// The change of the entries with one text: `gone` and `came` lists.
Change ipsChange(boost::json::array gone, boost::json::array came);
// Records what a reload of hand-edited files put in force (actor "file"),
// or of the shared store (actor "etcd": a change another instance made, or
// a hand edit there): a policy.reload line for the rules, a settings.reload
// line for the settings, each only when they changed.
void recordReload(AuditLog* audit, const store::State& before, const store::State& after,
                  std::string_view actor = "file");

// The shared store brought to its current layout at this start: from
// `from` ("layout 1", or the files imported), holding `rules` rules.
void recordMigration(AuditLog* audit, const std::string& from, size_t rules);

}  // namespace quaylock::audit

#endif  // QUAYLOCK_AUDIT_CHANGES_H_
