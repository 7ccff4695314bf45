// Counts the instructions of one decision with callgrind, which gives the
// same figure on a busy or an idle machine. Runs decideOnce() on the load
// benchmark's fixture (a 20-entry allowlist, the matching entry last, the
// allow case) and is meant to run as
//   valgrind --tool=callgrind --toggle-collect='*decide*Once*' decision_count
// bench/count.sh does that and divides by the number of calls.
//
// With "literal" or "dynamic", the rule holds 11,000 entries instead: 1,000
// addresses and 10,000 more, written literally, or as 1,000 DNS names
// (resolved to those addresses) and 10,000 entries that expire next year.
//
// With "auth", "hosts" and "hosts-read", the forward-auth check asks for
// the 20-entry rule in a policy of 2,001 rules that list 10,002 hosts
// (2,000 rules of 5 hosts, half exact names, half wildcards; the rule
// itself "web.example" and "*.web.example"): "auth" names it (?proxy=web),
// "hosts" names no proxy and lets the host "app.web.example" choose it
// (a wildcard: the exact table and then the wildcards are searched), and
// "hosts-read" also reads that host from the header value
// "App.Web.example:443" as the endpoint does (the query, read for "auth",
// is not counted either).
#include <cstdio>
#include <memory>
#include <string>

#include "access/decision.h"
#include "base/config.h"
#include "dns/table.h"
#include "store/hosts.h"
#include "store/store.h"

namespace {

namespace store = quaylock::store;

constexpr int kCalls = 1000;

// What a request does: take the current snapshot, decide on it. The rule
// restricts no country, so the decision is final at once.
[[gnu::noinline]] bool decideOnce(const store::Store& s, const quaylock::Config& config) {
  const quaylock::access::Verdict verdict =
      quaylock::access::decide({.endpoint = quaylock::access::Endpoint::kFrp,
                                .proxy = "web",
                                .client = "203.0.113.20:51234"},
                               *s.snapshot(), config);
  return verdict.decision && verdict.decision->allows();
}

// The forward-auth check: the rule named, or chosen by the host.
bool allowedByAuth(const store::Store& s, const quaylock::Config& config, std::string_view proxy,
                   std::string_view host) {
  const quaylock::access::Verdict verdict =
      quaylock::access::decide({.endpoint = quaylock::access::Endpoint::kAuth,
                                .proxy = proxy,
                                .peer = "127.0.0.1",
                                .client = "203.0.113.20",
                                .host = host},
                               *s.snapshot(), config);
  return verdict.decision && verdict.decision->allows();
}

[[gnu::noinline]] bool decideAuthOnce(const store::Store& s, const quaylock::Config& config,
                                      std::string_view proxy, std::string_view host) {
  return allowedByAuth(s, config, proxy, host);
}

// The same with the host read from its header value first.
[[gnu::noinline]] bool decideAuthReadOnce(const store::Store& s, const quaylock::Config& config) {
  store::HostBuffer buffer;
  return allowedByAuth(s, config, "", store::requestHost("App.Web.example:443", buffer));
}

// 2,000 rules of 5 hosts each, none of them matching the request's host.
void addHostRules(store::RuleMap& rules) {
  for (int i = 0; i < 2000; ++i) {
    store::ProxyRule other;
    other.caddy_auth = true;
    const std::string site = "site" + std::to_string(i) + ".example";
    other.hosts = {site, "www." + site, "*." + site, "*.apps." + site, "*.eu." + site};
    rules.emplace("rule" + std::to_string(i), std::move(other));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  store::ProxyRule rule;
  store::Store s;
  const bool auth = mode == "auth" || mode == "hosts" || mode == "hosts-read";
  if (mode.empty() || auth) {
    for (int i = 1; i < 20; ++i) rule.ips.push_back({"198.51.100." + std::to_string(i), {}, ""});
  } else {
    const bool dynamic = mode == "dynamic";
    const quaylock::Time next_year{.seconds = quaylock::Time::now().seconds + 365 * 86400};
    auto names = std::make_shared<quaylock::dns::NameTable>();
    for (int i = 0; i < 1000; ++i) {
      const std::string address =
          "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      std::string name = "h";
      name += std::to_string(i);
      name += ".example.test";
      (*names)[name].addresses = {address};
      rule.ips.push_back({.ip = dynamic ? name : address});
    }
    for (int i = 0; i < 10000; ++i) {
      rule.ips.push_back(
          {.ip = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1",
           .expires_at = dynamic ? next_year : quaylock::Time{}});
    }
    if (dynamic) s.setNames(names);
  }
  rule.ips.push_back({"203.0.113.20", {}, ""});
  rule.ip_allowlist = true;
  rule.caddy_auth = true;
  store::RuleMap rules;
  if (auth) {
    rule.hosts = {"web.example", "*.web.example"};
    addHostRules(rules);
  }
  rules.emplace("web", std::move(rule));
  s.replaceRules(std::move(rules));
  s.replaceSettings({.trusted_proxies = {{"127.0.0.1", {}, ""}}});
  if (auth && s.snapshot()->hosts().size() != 10002) return 2;
  const quaylock::Config config;
  int allowed = 0;
  for (int i = 0; i < kCalls; ++i) {
    if (mode == "auth") {
      allowed += decideAuthOnce(s, config, "web", "");
    } else if (mode == "hosts") {
      allowed += decideAuthOnce(s, config, "", "app.web.example");
    } else if (mode == "hosts-read") {
      allowed += decideAuthReadOnce(s, config);
    } else {
      allowed += decideOnce(s, config);
    }
  }
  std::printf("%d %d\n", kCalls, allowed);
  return allowed == kCalls ? 0 : 1;
}
