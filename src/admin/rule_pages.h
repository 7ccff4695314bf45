// The console's listing of one snapshot's rules, kept whole, and the pages
// of it the console asks for: rules found by a text in their name or their
// entries, and a rule's entries a page at a time. Plain functions over a
// listing built once per snapshot, so no page reads the snapshot again.
#ifndef QUAYLOCK_ADMIN_RULE_PAGES_H_
#define QUAYLOCK_ADMIN_RULE_PAGES_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/model.h"
#include "store/state.h"

namespace quaylock::admin {

// One rule as the console shows it (admin/rule_view.h), with what searches and
// pages read.
struct ListedRule {
  std::string name;
  store::ProxyRule rule;  // the console's view: labels looked up, countries normalised
  // The folded name, then each entry's folded ip and location, each piece
  // followed by the byte 0xFF, which no folded text holds: a search never
  // matches across two pieces.
  std::string folded;
  // The rule's console form after its "ips" list, up to its closing brace.
  std::string after_ips;
};

// `rule` in the console's view, of the proxy `name` in `names`.
ListedRule listRule(std::string name, store::ProxyRule rule, const store::State& names);

// What a paged request asks: the text searched ("" matches everything,
// folded here), where the page starts, and how long it is at most.
struct PageQuery {
  std::string folded_q;
  size_t offset = 0;
  size_t limit = 0;
};

// Reads the "q", "offset" and "limit" parameters; nullopt when none is
// given (the whole listing is asked). Fails with the text of a 400 when
// offset is not a whole number, or limit is not one from 1 to `max_limit`.
Result<std::optional<PageQuery>> readPageQuery(const std::optional<std::string>& q,
                                               const std::optional<std::string>& offset,
                                               const std::optional<std::string>& limit,
                                               size_t default_limit, size_t max_limit);

// The rules matching the query, in the order given, and how many match.
struct RulePage {
  size_t total = 0;
  std::vector<const ListedRule*> rules;  // from the query's offset, at most its limit
};
RulePage findRules(std::span<const ListedRule> rules, const PageQuery& query);

// {"limit":…,"offset":…,"rules":[…],"total":…}: each rule in the console
// form, but "ips" with at most its first kPagedIPs entries and "ipCount"
// (all of them) right after it. `names` tells what DNS names resolved to.
inline constexpr size_t kPagedIPs = 10;
std::string rulePageJSON(const RulePage& page, const PageQuery& query, const store::State& names);

// {"rules":[…]}: every rule whole in the console form.
std::string wholeListJSON(std::span<const ListedRule> rules, const store::State& names);

// A rule's entries matching the query (ip or location), in stored order.
struct EntryPage {
  size_t total = 0;
  std::vector<const store::AllowEntry*> entries;
};
EntryPage findEntries(const store::AllowEntries& entries, const PageQuery& query);

// {"entries":[…],"limit":…,"offset":…,"proxyName":…,"total":…}, the entries
// in the console form, [] for none.
std::string entryPageJSON(std::string_view name, const EntryPage& page, const PageQuery& query,
                          const store::State& names);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_RULE_PAGES_H_
