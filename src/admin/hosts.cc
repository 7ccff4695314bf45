/*
 * Replaces the list of host patterns one proxy rule answers to, keeping each pattern with a single
 * rule. The request handler checks the caller's role, the body and the patterns, then hands the
 * change to a blocking-work thread. There the ownership check and the edit share one store draft,
 * so both see the same rules. The rule versions gathered in that draft go to the change record
 * after success.
 */
#include "admin/hosts.h"

#include <algorithm>
#include <optional>

#include "admin/api_reply.h"
#include "admin/console_changes.h"
#include "admin/gate.h"
#include "admin/rights.h"
#include "base/offload.h"
#include "base/utf8.h"
#include "json/texts.h"
#include "store/commit.h"
#include "store/hosts.h"

namespace quaylock::admin {
namespace {

bool lists(const store::ProxyRule* rule, std::string_view pattern) {
  return rule != nullptr && std::ranges::find(rule->hosts, pattern) != rule->hosts.end();
}

// The rule other than `name` that lists `pattern` in the draft: one the
// draft's snapshot lists it under and still does, or one edited in the same
// draft (a group of changes shares one). Empty when none.
std::string ownerOf(const store::Draft& draft, std::string_view name, std::string_view pattern) {
  // The snapshot's table misses edits made in this draft, so its answer is only a candidate: if
  // the draft has already taken app.example.net from rule a, the table still names a, but the
  // pattern counts as free.
  if (const store::HostTable::Choice* c = draft.base().hosts().findPattern(pattern);
      c != nullptr && *c->name != name && lists(draft.find(*c->name), pattern)) {
    return *c->name;
  }
  for (const std::string& touched : draft.touchedRules()) {
    if (touched != name && lists(draft.find(touched), pattern)) return touched;
  }
  return {};
}

}  // namespace

Status setRuleHosts(store::Store& store, std::string_view name,
                    const std::vector<std::string>& hosts, audit::RuleVersions* versions) {
  Result<std::vector<std::string>> patterns = store::normalizeHostPatterns(hosts);
  if (!patterns) return std::unexpected(patterns.error());
  std::string conflict;
  // False means only that the rule is unknown; a conflict returns true and is told apart by its
  // text, which is tested last.
  const store::StoreResult<bool> known = store.update([&](store::Draft& draft) {
    if (versions != nullptr) versions->start(draft, name);
    if (draft.find(name) == nullptr) return false;
    for (const std::string& pattern : *patterns) {
      std::string owner = ownerOf(draft, name, pattern);
      if (owner.empty()) continue;
      conflict = "host already used by rule " + owner + ": " + pattern;
      return true;
    }
    // Reached only once every pattern has passed, so a conflict on the second one leaves the first
    // unapplied too.
    draft.edit(name)->hosts = *patterns;
    if (versions != nullptr) versions->capture(draft, name);
    return true;
  });
  if (!known) return std::unexpected(storeError(known.error()));
  if (!*known) return fail(std::string(kUnknownProxy));
  if (!conflict.empty()) return fail(conflict);
  return {};
}

boost::asio::awaitable<void> handleAPIRuleHosts(Console& console, const http::Request& request,
                                                http::Response& response,
                                                const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminHosts);
    co_return;
  }
  ProxyNameKeys keys;
  std::vector<std::string> hosts;
  bool given = false;
  Status read = readBody(request.body(), json::type::kHostsRequest, [&](json::ObjectReader& r) {
    readProxyName(r, &keys);
    // An absent key and an empty array both leave the list empty, but only the array may clear the
    // rule's hosts.
    given = r.find("hosts") != nullptr;
    r.readStringArray("hosts", &hosts);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  const std::optional<std::string> name = proxyNameOf(keys, response);
  if (!name) co_return;
  const std::string_view trimmed = utf8::trimSpace(*name);
  if (trimmed.empty()) {
    sendError(response, "proxyName required");
    co_return;
  }
  if (!given) {
    sendError(response, "hosts required", 400);
    co_return;
  }
  // setRuleHosts normalises again, but a bad pattern first found there would be answered with 200
  // instead of 400.
  if (Result<std::vector<std::string>> valid = store::normalizeHostPatterns(hosts); !valid) {
    sendError(response, valid.error().message, 400);
    co_return;
  }
  // The change and its save run on a blocking-work thread: the save waits
  // on the disk.
  audit::RuleVersions versions;
  if (Status set =
          co_await offload([&] { return setRuleHosts(console.store, trimmed, hosts, &versions); });
      !set) {
    // The status hangs on this prefix, so it must match the text setRuleHosts builds.
    const bool conflict = set.error().message.starts_with("host already used by rule ");
    sendError(response, set.error().message, conflict ? 400 : 200);
    co_return;
  }
  recordConsoleChange(console, request, caller, audit::action::kRuleHosts, trimmed, versions);
  sendOK(response);
}

}  // namespace quaylock::admin
