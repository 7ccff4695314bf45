// Every change the console and the public endpoint make, when another
// instance changed the shared policy first: the change is made again on
// that version, so both are kept, and it stores exactly what it stores
// without a race (nothing it carried into its first run is lost).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/console.h"
#include "admin/routes.h"
#include "admin/sessions.h"
#include "base/offload.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "selfservice/allowlist.h"
#include "selfservice/routes.h"
#include "store/codec.h"
#include "store/fake_shared_document.h"
#include "store/store.h"
#include "throttle/test_support.h"

namespace quaylock::admin {
namespace {

using testing::FakeSharedDocument;

// The starting rules. The version stored by the other instance repeats "own" unchanged and adds
// one rule, so any difference in "own" after a race comes from the request under test.
constexpr const char* kPolicy =
    R"({"proxies":{"own":{"ips":[{"ip":"203.0.113.5","location":"Here"}],"token":"tok-own",)"
    R"("ipWhitelist":true}}})";
// The other instance's changes: a rule, and an administrator address.
constexpr const char* kPolicyElsewhere =
    R"({"proxies":{"own":{"ips":[{"ip":"203.0.113.5","location":"Here"}],"token":"tok-own",)"
    R"("ipWhitelist":true},"elsewhere":{"ipWhitelist":true,"token":"tok-elsewhere"}}})";
constexpr const char* kSettings = R"({"strictUnlisted":false})";
// Differs from the starting settings only by an address that the settings request in the table
// does not mention, so losing it would show that the request overwrote the newer version.
constexpr const char* kSettingsElsewhere =
    R"({"strictUnlisted":false,"adminIPs":[{"ip":"198.51.100.1"}]})";

// What one request leaves behind: its status, both documents as stored, and the refused writes
// counted over both documents together.
struct Outcome {
  int status = 0;
  store::RuleMap rules;
  store::Settings settings;
  int conflicts = 0;
};

// Tokens and times differ from run to run (a token's length does not); what
// else a change stores must not.
void blank(store::RuleMap& rules) {
  // An entry may hold no rule and is passed over. A token is replaced by its length in brackets,
  // "tok-own" becoming "(7)", so a newly made token compares equal between runs while a missing
  // one or one of another length does not.
  for (auto& [name, rule] : rules) {
    if (!rule) continue;
    if (!rule->token.empty()) rule->token = "(" + std::to_string(rule->token.size()) + ")";
    for (store::AllowEntry& e : rule->ips) e.added_at = Time{};
  }
}

void blank(store::Settings& settings) {
  for (store::AllowEntry& e : settings.admin_ips) e.added_at = Time{};
  for (store::AllowEntry& e : settings.trusted_proxies) e.added_at = Time{};
}

// Sends one request through the real routes to a store built from scratch, so that runs share
// nothing. With race set, the other instance's version slips in just ahead of the first write.
Outcome run(const char* method, const char* path, const char* body, bool race) {
  auto policy = std::make_unique<FakeSharedDocument>("policy");
  auto settings = std::make_unique<FakeSharedDocument>("settings");
  // The store takes ownership of both documents below. These pointers stay usable because the
  // store lives until the end of the function.
  FakeSharedDocument* policy_doc = policy.get();
  FakeSharedDocument* settings_doc = settings.get();
  // Both documents need their content before store.load() reads them.
  policy_doc->storeElsewhere(kPolicy);
  settings_doc->storeElsewhere(kSettings);
  if (race) {
    // Only the first write is overtaken. The second attempt meets no new version, so a request
    // that tries again can finish.
    policy_doc->meanwhile = [](FakeSharedDocument& doc, int write) {
      if (write == 1) doc.storeElsewhere(kPolicyElsewhere);
    };
    settings_doc->meanwhile = [](FakeSharedDocument& doc, int write) {
      if (write == 1) doc.storeElsewhere(kSettingsElsewhere);
    };
  }
  store::Store store(std::move(policy), std::move(settings));
  EXPECT_TRUE(store.load());

  // These objects are wired into the console and the self-service part, so they are declared first
  // and outlive both.
  testing::NoLocator locator;
  SessionStore sessions;
  Config config;
  throttle::SigninRegulator regulator{{}};
  Console console{config, store, locator, sessions, regulator};
  selfservice::SelfService self_service{store, locator, regulator};
  http::Router router;
  addConsoleRoutes(router, console);
  selfservice::addSelfServiceRoutes(router, self_service);

  http::Request request;
  request.setMethod(method);
  request.setTarget(path);
  request.setBody(body);
  request.setRemoteAddr("203.0.113.9:5555");
  request.addHeader("Host", "127.0.0.1:7300");
  request.addHeader("Content-Type", "application/json");
  http::Response response;
  // Runs the handler to its end, retry included, before the response and the documents are looked
  // at.
  runToEnd(router.dispatch(request, response));

  Outcome out{.status = response.status(),
              .conflicts = policy_doc->conflicts + settings_doc->conflicts};
  // Decodes the stored text instead of asking the store, so the comparison is about what another
  // instance would read.
  Result<store::RuleMap> rules = store::decodePolicyFile(policy_doc->stored);
  Result<store::Settings> stored_settings = store::decodeSettingsFile(settings_doc->stored);
  EXPECT_TRUE(rules && stored_settings);
  if (rules) out.rules = std::move(*rules);
  if (stored_settings) out.settings = std::move(*stored_settings);
  blank(out.rules);
  blank(out.settings);
  // Without this, a request refused in both runs could give equal statuses and hide the failure.
  EXPECT_TRUE(response.body().find(R"("ok":true)") != std::string::npos)
      << path << ": " << response.body();
  return out;
}

// Runs each request twice, alone and raced. The expected result of the race is the lone result
// plus the other instance's addition.
TEST(LostRaceTest, EveryChangeIsMadeAgainOnTheOtherInstancesVersion) {
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    bool settings = false;  // changes the settings, not the rules
  };
  const Row rows[] = {
      {"POST", "/api/rule/add",
       R"({"name":"new","ips":["203.0.113.7"],"ipWhitelist":true,"caddyAuth":true})"},
      {"POST", "/api/ip/add", R"({"name":"own","ip":"203.0.113.8"})"},
      {"POST", "/api/ip/remove", R"({"name":"own","ip":"203.0.113.5"})"},
      {"POST", "/api/rule/remove", R"({"name":"own"})"},
      {"POST", "/api/token/rotate", R"({"name":"own"})"},
      {"POST", "/api/rule/ip-whitelist", R"({"name":"own","enabled":false})"},
      {"POST", "/api/rule/restricted", R"({"name":"own","restrictedAccess":false})"},
      {"POST", "/api/rule/geo-restrict", R"({"name":"own","enabled":true})"},
      {"POST", "/api/rule/caddy-auth", R"({"name":"own","enabled":true})"},
      {"POST", "/api/rule/countries", R"({"name":"own","countries":["de"]})"},
      {"POST", "/api/settings", R"({"strictUnlisted":true,"trustedProxies":["10.0.0.1"]})", true},
      {"POST", "/api/public/whitelist", R"({"token":"tok-own","ip":"203.0.113.9"})"},
      {"DELETE", "/api/public/whitelist", R"({"token":"tok-own","ip":"203.0.113.5"})"},
  };
  // Blanked like the outcomes, so that they can be compared with them at the end of each row.
  store::RuleMap initial_rules = *store::decodePolicyFile(kPolicy);
  store::Settings initial_settings = *store::decodeSettingsFile(kSettings);
  blank(initial_rules);
  blank(initial_settings);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const Outcome alone = run(row.method, row.path, row.body, false);
    const Outcome raced = run(row.method, row.path, row.body, true);
    EXPECT_EQ(alone.conflicts, 0);
    // Exactly one refused write shows that the race took place and that the next attempt went
    // through.
    EXPECT_EQ(raced.conflicts, 1);
    EXPECT_EQ(raced.status, alone.status);

    // Both changes kept: the other instance's, and this one as it is alone.
    store::RuleMap want_rules = alone.rules;
    store::Settings want_settings = alone.settings;
    if (row.settings) {
      want_settings.admin_ips.push_back({"198.51.100.1", Time{}, ""});
    } else {
      store::ProxyRule elsewhere;
      elsewhere.ip_allowlist = true;
      // "tok-elsewhere" has 13 characters, which is what blank() makes of it.
      elsewhere.token = "(13)";
      want_rules["elsewhere"] = elsewhere;
    }
    EXPECT_EQ(raced.rules, want_rules);
    EXPECT_EQ(raced.settings, want_settings);
    // A request that stored nothing new would satisfy the comparisons above without testing
    // anything.
    EXPECT_TRUE(alone.rules != initial_rules || alone.settings != initial_settings)
        << "the row changes nothing";
  }
}

}  // namespace
}  // namespace quaylock::admin
