#include "admin/listing.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "admin/api_reply.h"
#include "admin/audit_changes.h"
#include "admin/dto.h"
#include "admin/gate.h"
#include "admin/rights.h"
#include "base/time.h"
#include "base/utf8.h"
#include "dns/name.h"
#include "geo/countries.h"
#include "json/texts.h"
#include "json/write.h"
#include "reply/send.h"
#include "store/codec.h"
#include "store/commit.h"
#include "store/merge.h"

namespace quaylock::admin {
namespace {

// The request body of a settings change. The lists are kept as given
// (a list key given as null is present, and changes nothing).
struct SettingsBody {
  std::optional<bool> strict_unlisted;
  const boost::json::value* admin_ips = nullptr;
  const boost::json::value* trusted_proxies = nullptr;
};

// Reads a submitted list; nullopt for a key that is absent or null.
Result<std::optional<store::AllowEntries>> readList(const boost::json::value* value,
                                                    std::string_view what) {
  if (value == nullptr || value->is_null()) return std::optional<store::AllowEntries>();
  Result<store::AllowEntries> list = store::readIPEntries(*value);
  if (!list) return fail("Invalid " + std::string(what) + ": " + list.error().message);
  return std::optional<store::AllowEntries>(std::move(*list));
}

}  // namespace

boost::asio::awaitable<void> handleAPIList(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller) {
  store::Snapshot policy = console.store.snapshot();
  std::vector<std::pair<std::string_view, store::ProxyRule>> rules;
  if (caller.scoped) {
    // Checked again on the snapshot listed: the token may have changed
    // since the gate looked, and a session never sees another token.
    if (!holdsRule(caller, *policy)) {
      writeUnauthorized(response);
      co_return;
    }
    store::ProxyRule shown = co_await consoleRule(request.context(), console.locator,
                                                  policy->find(caller.proxy_name)->rule());
    rules.emplace_back(caller.proxy_name, std::move(shown));
  } else {
    rules.reserve(policy->rules().size());
    for (const auto& [name, rule] : policy->rules()) {
      if (rule) {
        store::ProxyRule shown =
            co_await consoleRule(request.context(), console.locator, rule->rule());
        rules.emplace_back(name, std::move(shown));
      }
    }
  }
  json::Writer w;
  w.beginObject().key("rules").beginArray();
  for (const auto& [name, rule] : rules) {
    store::writeRule(w, rule, store::Form::kConsole, name, false, policy.get());
  }
  w.endArray().endObject();
  reply::send(response, w.text());
}

boost::asio::awaitable<void> handleAPISettings(Console& console, const http::Request& request,
                                               http::Response& response,
                                               const SessionInfo& caller) {
  if (request.method() == "GET") {
    co_await handleAPISettingsGet(console, request, response, caller);
  } else if (request.method() == "POST") {
    co_await handleAPISettingsPost(console, request, response, caller);
  } else {
    reply::sendMethodNotAllowed(response);
  }
}

boost::asio::awaitable<void> handleAPISettingsGet(Console& console, const http::Request& request,
                                                  http::Response& response,
                                                  const SessionInfo& caller) {
  store::Snapshot policy = console.store.snapshot();
  const store::Settings& settings = policy->settings().settings();
  json::Writer w;
  w.beginObject().key("adminIPs");
  if (caller.scoped) {
    w.beginArray().endArray();
  } else {
    store::AllowEntries entries =
        co_await consoleEntries(request.context(), console.locator, settings.admin_ips);
    store::writeIPEntries(w, entries, store::Form::kConsole, policy.get());
  }
  w.key("strictUnlisted").boolean(settings.strict_unlisted).key("trustedProxies");
  if (caller.scoped) {
    w.beginArray().endArray();
  } else {
    store::AllowEntries entries =
        co_await consoleEntries(request.context(), console.locator, settings.trusted_proxies);
    store::writeIPEntries(w, entries, store::Form::kConsole);
  }
  w.endObject();
  reply::send(response, w.text());
}

boost::asio::awaitable<void> handleAPISettingsPost(Console& console, const http::Request& request,
                                                   http::Response& response,
                                                   const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminPolicy);
    co_return;
  }
  Result<boost::json::value> doc = json::parseFirst(request.body());
  SettingsBody body;
  Status read =
      doc ? json::readRecord(*doc, json::type::kSettingsRequest,
                             [&](json::ObjectReader& r) {
                               readOptionalBool(r, "strictUnlisted", &body.strict_unlisted);
                               body.admin_ips = r.find("adminIPs");
                               body.trusted_proxies = r.find("trustedProxies");
                             })
          : Status(std::unexpected(doc.error()));
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  if (!body.strict_unlisted && body.admin_ips == nullptr && body.trusted_proxies == nullptr) {
    sendError(response, "strictUnlisted, adminIPs, and/or trustedProxies required");
    co_return;
  }
  auto admins = readList(body.admin_ips, "adminIPs");
  if (!admins) {
    sendError(response, admins.error().message);
    co_return;
  }
  auto proxies = readList(body.trusted_proxies, "trustedProxies");
  if (!proxies) {
    sendError(response, proxies.error().message);
    co_return;
  }
  // Whose headers are believed must not move with a DNS answer.
  if (*proxies) {
    for (const store::AllowEntry& e : **proxies) {
      const std::string_view text = utf8::trimSpace(e.ip);
      if (dns::isHostname(text)) {
        sendError(response,
                  std::string(text) + ": a trusted proxy must be an IP address or network", 400);
        co_return;
      }
    }
  }

  // Merge against a copy, with the label lookups outside any lock; nothing
  // is changed until every list has been accepted.
  const store::Settings before = console.store.snapshot()->settings().settings();
  store::Settings after = before;
  if (body.strict_unlisted) after.strict_unlisted = *body.strict_unlisted;
  // The labels of new entries are looked up first, awaited; the merge then
  // takes them from here. A first merge without labels finds the texts.
  const Context& ctx = request.context();
  std::map<std::string, std::string, std::less<>> labels;
  auto want_label = [&](std::string_view ip) {
    labels.try_emplace(std::string(ip));
    return std::string();
  };
  const Time now = Time::now();
  for (const auto& [list, previous, names] :
       {std::tuple{admins->has_value() ? &**admins : nullptr, &before.admin_ips, true},
        std::tuple{proxies->has_value() ? &**proxies : nullptr, &before.trusted_proxies, false}}) {
    if (list == nullptr) continue;
    if (auto merged = store::mergeAdminIPList(*list, *previous, want_label, now, names); !merged) {
      sendError(response, merged.error().message);
      co_return;
    }
  }
  for (auto& [ip, text] : labels) text = co_await geo::ipLocationForAdd(ctx, console.locator, ip);
  auto label = [&](std::string_view ip) {
    auto it = labels.find(ip);
    return it == labels.end() ? std::string() : it->second;
  };
  if (*admins) {
    auto merged = store::mergeAdminIPList(**admins, before.admin_ips, label, now, true);
    if (!merged) {
      sendError(response, merged.error().message);
      co_return;
    }
    after.admin_ips = std::move(*merged);
  }
  if (*proxies) {
    auto merged = store::mergeAdminIPList(**proxies, before.trusted_proxies, label, now);
    if (!merged) {
      sendError(response, merged.error().message);
      co_return;
    }
    after.trusted_proxies = std::move(*merged);
  }

  // Two posts at once each merged against what they saw; the later one wins.
  // Only what this request gives replaces what is stored.
  store::Settings stored_before, stored_after;
  const store::StoreStatus saved =
      co_await store::commit(console.store, [&](store::PolicyDraft& draft) {
        stored_before = draft.base().settings().settings();
        store::Settings& s = draft.editSettings();
        if (body.strict_unlisted) s.strict_unlisted = after.strict_unlisted;
        if (*admins) s.admin_ips = after.admin_ips;
        if (*proxies) s.trusted_proxies = after.trusted_proxies;
        stored_after = s;
      });
  if (!saved) {
    sendError(response, storeErrorText(saved.error()));
    co_return;
  }
  recordSettingsChange(console.audit, actorOf(caller), sourceOf(*console.store.snapshot(), request),
                       stored_before, stored_after);
  sendOK(response);
}

}  // namespace quaylock::admin
