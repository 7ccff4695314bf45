#include "admin/editing.h"

#include <optional>
#include <string>
#include <vector>

#include "addr/ip.h"
#include "admin/api_reply.h"
#include "admin/gate.h"
#include "admin/rights.h"
#include "base/time.h"
#include "base/utf8.h"
#include "geo/countries.h"
#include "store/entries.h"
#include "store/files.h"

namespace quaylock::admin {
namespace {

struct NameBody {
  std::string name;
  std::string ip;
};

// Reads "name", and "ip" when asked to: a key the endpoint does not use
// is ignored whatever it holds.
Status readNameBody(const http::Request& request, NameBody* body, bool with_ip) {
  return readBody(request.body(), "main.nameRequest", [&](json::ObjectReader& r) {
    r.readString("name", &body->name);
    if (with_ip) r.readString("ip", &body->ip);
  });
}

struct RuleAddBody {
  std::string name;
  std::vector<std::string> ips;
  std::vector<std::string> allowed_countries;
  std::optional<bool> ip_whitelist;
  std::optional<bool> geo_restrict;
  std::optional<bool> restricted_access;
};

// Saves the policy file and answers: the write error, or ok (with the token
// when one is given).
void saveAndReply(Console& console, http::Response& response,
                  const std::optional<std::string>& token = std::nullopt) {
  if (Status saved = store::saveData(console.store); !saved) {
    sendError(response, saved.error().message);
  } else if (token) {
    sendOKToken(response, *token);
  } else {
    sendOK(response);
  }
}

}  // namespace

void handleAPIRuleAdd(Console& console, const http::Request& request, http::Response& response,
                      const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminAddRule);
    return;
  }
  RuleAddBody body;
  Status read = readBody(request.body(), "main.ruleAddRequest", [&](json::ObjectReader& r) {
    r.readString("name", &body.name);
    r.readStringArray("ips", &body.ips);
    r.readStringArray("allowedCountries", &body.allowed_countries);
    readOptionalBool(r, "ipWhitelist", &body.ip_whitelist);
    readOptionalBool(r, "geoRestrict", &body.geo_restrict);
    readOptionalBool(r, "restrictedAccess", &body.restricted_access);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    return;
  }
  const std::string name(utf8::trimSpace(body.name));
  if (name.empty()) {
    sendError(response, "Proxy name is required");
    return;
  }
  const bool ip_whitelist = body.ip_whitelist.value_or(body.restricted_access.value_or(false));
  const bool geo_requested = body.geo_restrict.value_or(false);
  std::vector<std::string> countries = store::NormalizeCountryList(body.allowed_countries);
  if (geo_requested && countries.empty() && !body.allowed_countries.empty()) {
    sendError(response, "Invalid country codes");
    return;
  }
  const std::vector<std::string> ips = addr::normalizeIPList(body.ips);
  const Context& ctx = request.context();
  for (const std::string& ip : ips) {
    if (Status ok = geo::validateIPAgainstCountries(ctx, console.locator, ip, countries); !ok) {
      sendError(response, ok.error().message);
      return;
    }
  }
  // Saves the label lookups when the name is taken; the update tests again.
  if (console.store.snapshot()->rules().contains(name)) {
    sendError(response, "Proxy already exists");
    return;
  }

  store::ProxyRule rule;
  const Time now = Time::now();
  for (const std::string& ip : ips) {
    rule.ips.push_back({ip, now, geo::ipLocationForAdd(ctx, console.locator, ip)});
  }
  rule.geo_restrict = geo_requested || !countries.empty();
  rule.allowed_countries = std::move(countries);
  rule.ip_whitelist = ip_whitelist;
  rule.caddy_auth = false;
  if (ip_whitelist) rule.token = store::genToken();
  rule.open_access = !rule.ip_whitelist && !rule.geo_restrict;
  const std::string token = rule.token;

  const bool added = console.store.update([&](store::PolicyDraft& draft) {
    if (draft.contains(name)) return false;
    draft.put(name, std::move(rule));
    return true;
  });
  if (!added) {
    sendError(response, "Proxy already exists");
    return;
  }
  saveAndReply(console, response, token);
}

void handleAPIIPAdd(Console& console, const http::Request& request, http::Response& response,
                    const SessionInfo& caller) {
  NameBody body;
  if (!readNameBody(request, &body, true)) {
    sendError(response, "Invalid JSON");
    return;
  }
  const std::string name(utf8::trimSpace(body.name));
  const std::string ip(utf8::trimSpace(body.ip));
  if (name.empty() || ip.empty()) {
    sendError(response, "name and ip required");
    return;
  }
  if (!mayManage(caller, name)) {
    writeJSONForbidden(response, kOnlyOwnProxy);
    return;
  }
  if (Status valid = addr::validateIPCIDR(ip); !valid) {
    sendError(response, valid.error().message);
    return;
  }

  std::vector<std::string> countries;
  {
    store::Snapshot policy = console.store.snapshot();
    const store::CompiledRule* rule = policy->find(name);
    if (rule == nullptr) {
      sendError(response, "Unknown proxy");
      return;
    }
    if (store::hasEntry(rule->rule().ips, ip)) {
      sendOK(response);
      return;
    }
    countries = rule->rule().allowed_countries;
  }
  const Context& ctx = request.context();
  if (Status ok = geo::validateIPAgainstCountries(ctx, console.locator, ip, countries); !ok) {
    sendError(response, ok.error().message);
    return;
  }
  const Time now = Time::now();
  std::string label = geo::ipLocationForAdd(ctx, console.locator, ip);

  enum class Outcome { kAdded, kPresent, kUnknown };
  const Outcome outcome = console.store.update([&](store::PolicyDraft& draft) {
    const store::ProxyRule* rule = draft.find(name);
    if (rule == nullptr) return Outcome::kUnknown;
    if (store::hasEntry(rule->ips, ip)) return Outcome::kPresent;
    draft.edit(name)->ips.push_back({ip, now, std::move(label)});
    return Outcome::kAdded;
  });
  switch (outcome) {
    case Outcome::kUnknown:
      sendError(response, "Unknown proxy");
      return;
    case Outcome::kPresent:
      sendOK(response);
      return;
    case Outcome::kAdded:
      saveAndReply(console, response);
      return;
  }
}

void handleAPIIPRemove(Console& console, const http::Request& request, http::Response& response,
                       const SessionInfo& caller) {
  NameBody body;
  if (!readNameBody(request, &body, true)) {
    sendError(response, "Invalid JSON");
    return;
  }
  const std::string name(utf8::trimSpace(body.name));
  const std::string ip(utf8::trimSpace(body.ip));
  if (!mayManage(caller, name)) {
    writeJSONForbidden(response, kOnlyOwnProxy);
    return;
  }
  const bool known = console.store.update([&](store::PolicyDraft& draft) {
    const store::ProxyRule* rule = draft.find(name);
    if (rule == nullptr) return false;
    if (!store::hasEntry(rule->ips, ip)) return true;
    store::eraseEntries(&draft.edit(name)->ips, ip);
    return true;
  });
  if (!known) {
    sendError(response, "Unknown proxy");
    return;
  }
  saveAndReply(console, response);
}

void handleAPIRuleRemove(Console& console, const http::Request& request, http::Response& response,
                         const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminRemoveRule);
    return;
  }
  NameBody body;
  if (!readNameBody(request, &body, false)) {
    sendError(response, "Invalid JSON");
    return;
  }
  const std::string name(utf8::trimSpace(body.name));
  console.store.update([&](store::PolicyDraft& draft) { draft.erase(name); });
  saveAndReply(console, response);
}

void handleAPITokenRotate(Console& console, const http::Request& request, http::Response& response,
                          const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminRotate);
    return;
  }
  NameBody body;
  if (!readNameBody(request, &body, false)) {
    sendError(response, "Invalid JSON");
    return;
  }
  const std::string name(utf8::trimSpace(body.name));
  const std::string token = store::genToken();
  const bool known = console.store.update([&](store::PolicyDraft& draft) {
    store::ProxyRule* rule = draft.edit(name);
    if (rule == nullptr) return false;
    rule->token = token;
    return true;
  });
  if (!known) {
    sendError(response, "Unknown proxy");
    return;
  }
  saveAndReply(console, response, token);
}

}  // namespace quaylock::admin
