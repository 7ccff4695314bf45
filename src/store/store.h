// The in-memory policy store and its locking discipline.
//
// Readers take the read lock, copy what they need, release it, and work on
// the copy. Writers take the write lock, change in place, restore the
// OpenAccess invariant, release, and only then save. rulesMu and settingsMu
// are never held together.
#ifndef QUAYLOCK_STORE_STORE_H_
#define QUAYLOCK_STORE_STORE_H_

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/model.h"

namespace quaylock::store {

struct Store {
  mutable std::shared_mutex rulesMu;
  RuleMap rules;

  mutable std::shared_mutex settingsMu;
  Settings settings;
};

// Trims, upper-cases and keeps two-byte codes once each, in first-seen order.
std::vector<std::string> NormalizeCountryList(const std::vector<std::string>& texts);

// Brings the switches of a rule written before they existed to their current
// meaning. The caller holds the write lock or owns the rule.
void migrateRuleFlags(proxyRule* rule);

// 48 lower-case hex characters from 24 secure random bytes. A failing random
// source ends the process: no token is ever made any other way.
std::string genToken();

// The proxy whose rule has exactly this token (constant-time comparison), or
// empty text. Takes the read lock of rulesMu itself.
std::string findProxyNameForToken(const Store& store, std::string_view token);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_STORE_H_
