// "/api/explain" for the two kinds of session: an administrator sees every
// stage with its entries; a token session, to whom the settings are not
// shown, learns only whether the global lists matched, and may not name
// the peer (which would tell whether any address is a trusted proxy).
#include "admin/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/offload.h"
#include "store/store.h"
#include "throttle/test_support.h"

namespace quaylock::admin {
namespace {

// Calls the explain handler directly, with no router or gate, over one policy whose global lists
// and rule hold networks that do not overlap. Each row is sent with an unscoped or a scoped
// SessionInfo, and fragments of the body are looked for; a scoped reply must also hold none of the
// global lists' texts. entries() fills those lists from plain address texts.
store::AllowEntries entries(std::initializer_list<const char*> ips) {
  store::AllowEntries out;
  for (const char* ip : ips) out.push_back({ip, Time{}, ""});
  return out;
}

TEST(ExplainTest, TokenSessionsSeeNoEntryOfTheSettings) {
  store::Store store;
  store::ProxyRule web;
  web.ips = entries({"203.0.113.0/24"});
  web.ip_allowlist = true;
  web.caddy_auth = true;
  store.replaceRules({{"web", web}});
  store.replaceSettings({.admin_ips = entries({"10.9.0.0/16"}),
                         .trusted_proxies = entries({"198.51.100.250", "192.0.2.0/24"})});
  testing::NoLocator locator;
  SessionStore sessions;
  Config config;
  throttle::SigninRegulator regulator{{}};
  Console console{config, store, locator, sessions, regulator};

  // The default SessionInfo is the unscoped one, so it stands for the administrator.
  const SessionInfo admin;
  const SessionInfo token{.scoped = true, .proxy_name = "web"};
  const std::vector<std::string> settings_texts = {"10.9.0.0", "198.51.100.250", "192.0.2.0/24"};
  struct Case {
    const char* query;
    bool scoped;
    int status;
    std::vector<std::string> shown;  // each in the body
  };
  const Case cases[] = {
      {"proxy=web&ip=10.9.1.1", false, 200, {"matches 10.9.0.0/16"}},
      {"proxy=web&ip=10.9.1.1", true, 200, {R"("code":"admin_address")", "administrators only"}},
      {"proxy=web&ip=192.0.2.7&endpoint=auth",
       false,
       200,
       {"198.51.100.250 is a trusted proxy", "matches 192.0.2.0/24: not let through"}},
      {"proxy=web&ip=192.0.2.7&endpoint=auth",
       true,
       200,
       {"the peer is a trusted proxy", R"("code":"not_listed")", "administrators only): not let"}},
      {"proxy=web&ip=192.0.2.7&endpoint=auth&peer=10.0.0.1", false, 200, {"10.0.0.1 is not"}},
      {"proxy=web&ip=192.0.2.7&endpoint=auth&peer=10.0.0.1",
       true,
       403,
       {R"({"error":"Administrator session required to explain a check from a given peer",)"
        R"("ok":false})"}},
      {"proxy=web&ip=192.0.2.7&peer=", true, 403, {"Administrator session required"}},
  };
  for (const Case& c : cases) {
    // Kept in a named string because the request views its target; a temporary would be gone
    // before the handler reads it.
    const std::string target = std::string("/api/explain?") + c.query;
    http::Request request;
    request.setMethod("GET");
    request.setTarget(target);
    http::Response response;
    runToEnd(handleAPIExplain(console, request, response, c.scoped ? token : admin));
    const std::string what = std::string(c.query) + (c.scoped ? " (token)" : " (admin)");
    EXPECT_EQ(response.status(), c.status) << what;
    for (const std::string& text : c.shown) {
      EXPECT_NE(response.body().find(text), std::string::npos) << what << ": " << text;
    }
    // The administrator is meant to see these texts, so their absence is checked for token rows,
    // the 403 replies included.
    if (!c.scoped) continue;
    for (const std::string& text : settings_texts) {
      EXPECT_EQ(response.body().find(text), std::string::npos) << what << ": " << text;
    }
  }
}

}  // namespace
}  // namespace quaylock::admin
