/*
 * Searches, pages and writes the console's rules and their entries as JSON. listRule prepares a
 * rule ahead of time, with folded text to search and the JSON that follows its entries;
 * readPageQuery folds the query the same way, findRules or findEntries picks the page, and
 * rulePageJSON or entryPageJSON writes it. Pages hold pointers into the rules or entries they were
 * made from, so those must stay in place until the JSON is written.
 */
#include "admin/rule_pages.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/fold.h"
#include "base/lists.h"
#include "base/utf8.h"
#include "json/write.h"
#include "store/codec.h"

namespace quaylock::admin {
namespace {

constexpr char kPieceEnd = '\xff';

void appendFolded(std::string* out, std::string_view text) {
  *out += foldText(text, Fold::kSimple);
  out->push_back(kPieceEnd);
}

// A whole number as the query gives it: digits only, at most 18 of them.
std::optional<size_t> wholeNumber(std::string_view text) { return parseDigits(text, 18); }

bool entryMatches(const store::AllowEntry& e, std::string_view folded_q) {
  if (folded_q.empty()) return true;
  return foldText(e.ip, Fold::kSimple).find(folded_q) != std::string::npos ||
         foldText(e.location, Fold::kSimple).find(folded_q) != std::string::npos;
}

// `{"proxyName":<name>,"ips":`, the start of every rule's console form.
std::string ruleHead(std::string_view name) {
  json::Writer w;
  w.beginObject().key("proxyName").string(name).key("ips");
  return w.take();
}

std::string entriesJSON(std::span<const store::AllowEntry> entries, const store::State& names) {
  json::Writer w;
  store::writeIPEntries(w, entries, store::Form::kConsole, &names);
  return w.take();
}

}  // namespace

ListedRule listRule(std::string name, store::ProxyRule rule, const store::State& names) {
  ListedRule out{.name = std::move(name)};
  appendFolded(&out.folded, out.name);
  for (const store::AllowEntry& e : rule.ips) {
    appendFolded(&out.folded, e.ip);
    appendFolded(&out.folded, e.location);
  }
  // The rule written without entries is its head, null, and the rest.
  store::AllowEntries ips = std::exchange(rule.ips, {});
  json::Writer w;
  store::writeRule(w, rule, store::Form::kConsole, out.name, &names);
  // Cut by length, so writeRule must start exactly as ruleHead does and write empty entries as
  // null. For a rule named "a" the head has 23 characters and null 4, so the first 27 go.
  out.after_ips = w.take().substr(ruleHead(out.name).size() + std::string_view("null").size());
  rule.ips = std::move(ips);
  out.rule = std::move(rule);
  return out;
}

Result<std::optional<PageQuery>> readPageQuery(const std::optional<std::string>& q,
                                               const std::optional<std::string>& offset,
                                               const std::optional<std::string>& limit,
                                               size_t default_limit, size_t max_limit) {
  // A blank q still counts as given: it folds to an empty text, which matches everything, and
  // yields a PageQuery. Only with all three absent is the optional empty.
  if (!q && !offset && !limit) return std::optional<PageQuery>();
  PageQuery out{.limit = default_limit};
  if (q) out.folded_q = foldText(utf8::trimSpace(*q), Fold::kSimple);
  if (offset) {
    // An offset past the last match is no error: it gives an empty page that still carries the
    // total.
    std::optional<size_t> n = wholeNumber(*offset);
    if (!n) return fail("offset must be a whole number");
    out.offset = *n;
  }
  if (limit) {
    std::optional<size_t> n = wholeNumber(*limit);
    if (!n || *n == 0 || *n > max_limit) {
      return fail("limit must be a whole number from 1 to " + std::to_string(max_limit));
    }
    out.limit = *n;
  }
  return std::optional<PageQuery>(std::move(out));
}

RulePage findRules(std::span<const ListedRule> rules, const PageQuery& query) {
  RulePage page;
  for (const ListedRule& r : rules) {
    if (!query.folded_q.empty() && r.folded.find(query.folded_q) == std::string::npos) continue;
    // Before the increment, total is the index of this match. With offset 2, limit 2 and five
    // matches, those at 2 and 3 are kept; the loop runs on so that total ends at 5.
    if (page.total >= query.offset && page.rules.size() < query.limit) page.rules.push_back(&r);
    ++page.total;
  }
  return page;
}

std::string rulePageJSON(const RulePage& page, const PageQuery& query, const store::State& names) {
  json::Writer w;
  w.beginObject().key("limit").number(static_cast<uint64_t>(query.limit));
  w.key("offset").number(static_cast<uint64_t>(query.offset)).key("rules").beginArray();
  std::string out = w.take();
  for (size_t i = 0; i < page.rules.size(); ++i) {
    const ListedRule& r = *page.rules[i];
    if (i > 0) out.push_back(',');
    const std::vector<store::AllowEntry>& ips = r.rule.ips;
    out += ruleHead(r.name);
    // At most kPagedIPs entries are sent, and ipCount gives the full number. The search covers all
    // of them, so a rule may match by an entry not shown here.
    out += entriesJSON(std::span(ips).first(std::min(ips.size(), kPagedIPs)), names);
    out += ",\"ipCount\":" + std::to_string(ips.size());
    out += r.after_ips;
  }
  out += "],\"total\":" + std::to_string(page.total) + "}";
  return out;
}

std::string wholeListJSON(std::span<const ListedRule> rules, const store::State& names) {
  json::Writer w;
  w.beginObject().key("rules").beginArray();
  for (const ListedRule& r : rules) {
    store::writeRule(w, r.rule, store::Form::kConsole, r.name, &names);
  }
  w.endArray().endObject();
  return w.take();
}

EntryPage findEntries(const store::AllowEntries& entries, const PageQuery& query) {
  EntryPage page;
  for (const store::AllowEntry& e : entries) {
    if (!entryMatches(e, query.folded_q)) continue;
    if (page.total >= query.offset && page.entries.size() < query.limit) {
      page.entries.push_back(&e);
    }
    ++page.total;
  }
  return page;
}

std::string entryPageJSON(std::string_view name, const EntryPage& page, const PageQuery& query,
                          const store::State& names) {
  std::string out = "{\"entries\":";
  // Written by hand so that entries is an array even when nothing matched.
  if (page.entries.empty()) {
    out += "[]";
  } else {
    // The page holds pointers, while entriesJSON needs the entries side by side, so they are
    // copied.
    std::vector<store::AllowEntry> shown;
    shown.reserve(page.entries.size());
    for (const store::AllowEntry* e : page.entries) shown.push_back(*e);
    out += entriesJSON(shown, names);
  }
  json::Writer w;
  w.beginObject().key("limit").number(static_cast<uint64_t>(query.limit));
  w.key("offset").number(static_cast<uint64_t>(query.offset));
  w.key("proxyName").string(name).key("total").number(static_cast<uint64_t>(page.total));
  w.endObject();
  // The writer's object without its opening brace continues this one.
  out += ',';
  // With limit 50, {"limit":50,…} becomes "limit":50,…} and its closing brace ends the whole
  // object.
  out += std::string_view(w.text()).substr(1);
  return out;
}

}  // namespace quaylock::admin
