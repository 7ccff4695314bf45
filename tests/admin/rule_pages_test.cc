// Pages of the console's listing: which rules and entries a search finds,
// the slice a page shows, and the exact form of both replies.
#include "admin/rule_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.h"
#include "store/codec.h"

namespace quaylock::admin {
namespace {

store::AllowEntry entry(std::string ip, std::string location = "") {
  return {.ip = std::move(ip), .location = std::move(location)};
}

// The results are pointed to, not copied, by the pages read below, so each test keeps this vector
// in a local that outlives its pages.
std::vector<ListedRule> listed(const std::vector<std::pair<std::string, store::ProxyRule>>& rules,
                               const store::State& names) {
  std::vector<ListedRule> out;
  for (const auto& [name, rule] : rules) out.push_back(listRule(name, rule, names));
  return out;
}

std::vector<std::string> namesOf(const RulePage& page) {
  std::vector<std::string> out;
  for (const ListedRule* r : page.rules) out.push_back(r->name);
  return out;
}

// Goes through readPageQuery so that a test's search text is folded just as a request's would be.
// The limit has to lie from 1 to 500, since the result is dereferenced twice: once for success,
// once for a page having been asked for.
PageQuery query(std::string q, size_t offset = 0, size_t limit = 50) {
  auto read = readPageQuery(q, std::to_string(offset), std::to_string(limit), 50, 500);
  EXPECT_TRUE(read && *read);
  return **read;
}

TEST(ReadPageQueryTest, DefaultsBoundsAndRefusals) {
  using Opt = std::optional<std::string>;
  // With none of the three parameters given the read succeeds but holds no page query, which is a
  // different answer from both an error and a page of defaults.
  EXPECT_EQ(readPageQuery({}, {}, {}, 50, 500).value(), std::nullopt);
  struct Case {
    Opt q, offset, limit;
    std::string error;  // empty: read as the next three say
    std::string folded_q = "";
    size_t want_offset = 0, want_limit = 0;
  };
  const std::string kLimit = "limit must be a whole number from 1 to 500";
  const std::string kOffset = "offset must be a whole number";
  // Giving a parameter as empty text is not the same as leaving it out: an empty q alone asks for
  // a page with the defaults 0 and 50, while an empty limit or offset is refused. Search text is
  // trimmed as well as folded, beyond ASCII too. The long row of nines does not fit in 64 bits and
  // must be refused, not wrapped round.
  const Case cases[] = {
      {"", {}, {}, "", "", 0, 50},
      {" M\u00DCNCHEN ", {}, {}, "", "m\u00FCnchen", 0, 50},
      {{}, "120", {}, "", "", 120, 50},
      {{}, {}, "500", "", "", 0, 500},
      {{}, "0", "1", "", "", 0, 1},
      {{}, {}, "0", kLimit},
      {{}, {}, "501", kLimit},
      {{}, {}, "", kLimit},
      {{}, {}, "ten", kLimit},
      {{}, {}, "+5", kLimit},
      {{}, "-1", {}, kOffset},
      {{}, "1.5", {}, kOffset},
      {{}, "", {}, kOffset},
      {{}, "1e3", {}, kOffset},
      {{}, "9999999999999999999999", {}, kOffset},
  };
  for (const Case& c : cases) {
    auto read = readPageQuery(c.q, c.offset, c.limit, 50, 500);
    // A dash stands for a parameter left out, so the label tells it from one given empty.
    const std::string what =
        c.q.value_or("-") + "/" + c.offset.value_or("-") + "/" + c.limit.value_or("-");
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << what;
      EXPECT_EQ(read.error().message, c.error) << what;
      continue;
    }
    // Fatal, because the lines after it look through both layers of the result.
    ASSERT_TRUE(read && *read) << what;
    EXPECT_EQ((*read)->folded_q, c.folded_q) << what;
    EXPECT_EQ((*read)->offset, c.want_offset) << what;
    EXPECT_EQ((*read)->limit, c.want_limit) << what;
  }
}

TEST(FindRulesTest, SearchesNamesIpsAndLocationsCaseBlind) {
  const store::State names;
  store::ProxyRule alpha, beta, gamma;
  alpha.ips = {entry("10.0.0.1", "M\u00FCnchen, Bayern"), entry("10.0.0.2")};
  beta.ips = {entry("Home.Example.NET")};
  gamma.ips = {entry("192.0.2.0/24")};
  const auto rules = listed({{"Alpha", alpha}, {"beta", beta}, {"gamma", gamma}}, names);
  struct Case {
    std::string q;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"", {"Alpha", "beta", "gamma"}},
      {"ALPHA", {"Alpha"}},
      {"a", {"Alpha", "beta", "gamma"}},
      {"10.0.0.2", {"Alpha"}},
      {"m\u00DCNCHEN", {"Alpha"}},
      {"home.example", {"beta"}},
      {"/24", {"gamma"}},
      {"192.0.2.0/25", {}},
      // Never across two pieces: the name's end and an entry's start.
      {"gamma192", {}},
      {"bayern10", {}},
  };
  for (const Case& c : cases) {
    const RulePage page = findRules(rules, query(c.q));
    EXPECT_EQ(namesOf(page), c.found) << c.q;
    // Holds because three matches at most fit well within the page limit of 50.
    EXPECT_EQ(page.total, c.found.size()) << c.q;
  }
}

TEST(FindRulesTest, APageIsASliceOfTheMatches) {
  const store::State names;
  std::vector<std::pair<std::string, store::ProxyRule>> rules;
  // Seven names, rule-a to rule-g, contain "rule"; "other" is there to show that the total counts
  // matches, not the whole listing.
  for (char c = 'a'; c <= 'g'; ++c) rules.push_back({std::string("rule-") + c, {}});
  rules.push_back({"other", {}});
  const auto all = listed(rules, names);
  struct Case {
    size_t offset, limit;
    std::vector<std::string> found;
  };
  // At offset 5 with a limit of 3 only the matches at 5 and 6 are left, so the page is short.
  // Offset 7 is just past the last match and 100 far past it: both give an empty page, not an
  // error, and the total stays 7.
  for (const Case& c : {Case{0, 3, {"rule-a", "rule-b", "rule-c"}},
                        Case{5, 3, {"rule-f", "rule-g"}}, Case{7, 3, {}}, Case{100, 1, {}}}) {
    const RulePage page = findRules(all, query("rule", c.offset, c.limit));
    EXPECT_EQ(namesOf(page), c.found) << c.offset;
    EXPECT_EQ(page.total, 7u) << c.offset;
  }
}

// Expected texts come from the store's own writer, so the test pins what a page adds to the
// console form and not the form itself.
std::string consoleRule(const std::string& name, const store::ProxyRule& rule,
                        const store::State& names) {
  json::Writer w;
  store::writeRule(w, rule, store::Form::kConsole, name, &names);
  return w.take();
}

// A page's rule is the console form with at most ten entries, and
// "ipCount" right after them; the listing whole is the console form.
TEST(RulePageJSONTest, TheConsoleFormWithTheFirstTenEntriesAndTheirCount) {
  const store::State names;
  store::ProxyRule big, empty, named;
  // Twelve entries are two more than a page's rule shows, so the cut and the full count can be
  // told apart.
  for (int i = 0; i < 12; ++i) big.ips.push_back(entry("10.0.0." + std::to_string(i), "Town"));
  big.token = "t0k";
  big.allowed_countries = {"DE", "AT"};
  big.ip_allowlist = true;
  big.self_service_ttl = "8h";
  named.ips = {entry("home.example.net")};
  named.caddy_auth = true;
  const auto rules = listed({{"big", big}, {"empty", empty}, {"named", named}}, names);

  // Only the entries are cut; token, countries and the rest stay as in the full rule.
  store::ProxyRule first_ten = big;
  first_ten.ips.resize(10);
  std::string big_text = consoleRule("big", first_ten, names);
  json::Writer ips;
  store::writeIPEntries(ips, first_ten.ips, store::Form::kConsole, &names);
  // The ten entries written alone are looked up in the rule's text, and the place just past them
  // is where the count belongs. It says 12, the stored number, not the 10 shown.
  const size_t after = big_text.find(ips.text()) + ips.text().size();
  big_text.insert(after, R"(,"ipCount":12)");
  std::string empty_text = consoleRule("empty", empty, names);
  // A rule without entries has null in their place, and the count goes right behind those four
  // letters.
  empty_text.insert(empty_text.find("null") + 4, R"(,"ipCount":0)");
  std::string named_text = consoleRule("named", named, names);
  // The state holds no addresses for the host name, so its entry reads as pending. The page has to
  // carry that part through as well.
  ASSERT_NE(named_text.find(R"("resolved":{"addresses":[],"state":"pending"})"), std::string::npos);
  named_text.insert(named_text.find(R"(,"ipWhitelist")"), R"(,"ipCount":1)");

  const PageQuery all = query("", 0, 3);
  EXPECT_EQ(rulePageJSON(findRules(rules, all), all, names), R"({"limit":3,"offset":0,"rules":[)" +
                                                                 big_text + "," + empty_text + "," +
                                                                 named_text + R"(],"total":3})");
  // The offset and limit are repeated as asked for, even when nothing matches.
  const PageQuery none = query("nothing", 4, 2);
  EXPECT_EQ(rulePageJSON(findRules(rules, none), none, names),
            R"({"limit":2,"offset":4,"rules":[],"total":0})");

  // Unlike a page, the whole listing writes all twelve entries of the big rule and adds no count.
  const std::vector<ListedRule> whole{rules[0], rules[2]};
  EXPECT_EQ(wholeListJSON(whole, names), R"({"rules":[)" + consoleRule("big", big, names) + "," +
                                             consoleRule("named", named, names) + "]}");
}

TEST(EntryPageTest, EntriesFoundInStoredOrder) {
  const store::State names;
  const store::AllowEntries entries = {entry("10.0.0.9", "Graz, Styria"), entry("10.0.0.1"),
                                       entry("192.0.2.0/24", "GRAZ"), entry("home.example.net")};
  struct Case {
    std::string q;
    size_t offset, limit;
    std::vector<std::string> found;
    size_t total;
  };
  const Case cases[] = {
      {"", 0, 100, {"10.0.0.9", "10.0.0.1", "192.0.2.0/24", "home.example.net"}, 4},
      {"graz", 0, 100, {"10.0.0.9", "192.0.2.0/24"}, 2},
      {"graz", 1, 100, {"192.0.2.0/24"}, 2},
      {"10.0.0", 0, 1, {"10.0.0.9"}, 2},
      {"HOME", 0, 100, {"home.example.net"}, 1},
      {"styria10", 0, 100, {}, 0},
  };
  for (const Case& c : cases) {
    const EntryPage page = findEntries(entries, query(c.q, c.offset, c.limit));
    std::vector<std::string> found;
    for (const store::AllowEntry* e : page.entries) found.push_back(e->ip);
    EXPECT_EQ(found, c.found) << c.q;
    EXPECT_EQ(page.total, c.total) << c.q;
  }

  const PageQuery graz = query("graz", 0, 100);
  json::Writer shown;
  store::writeIPEntries(shown, store::AllowEntries{entries[0], entries[2]}, store::Form::kConsole,
                        &names);
  EXPECT_EQ(
      entryPageJSON("web", findEntries(entries, graz), graz, names),
      R"({"entries":)" + shown.text() + R"(,"limit":100,"offset":0,"proxyName":"web","total":2})");
  // Past the end the list is written as [] and the total still tells how many entries there are.
  const PageQuery past = query("", 9, 5);
  EXPECT_EQ(entryPageJSON("web", findEntries(entries, past), past, names),
            R"({"entries":[],"limit":5,"offset":9,"proxyName":"web","total":4})");
}

}  // namespace
}  // namespace quaylock::admin
