#include "admin/listing.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "admin/api_reply.h"
#include "admin/console_changes.h"
#include "admin/gate.h"
#include "admin/reading.h"
#include "admin/rights.h"
#include "admin/rule_pages.h"
#include "admin/rule_view.h"
#include "base/time.h"
#include "base/utf8.h"
#include "dns/name.h"
#include "geo/countries.h"
#include "http/content_coding.h"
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
  // Empty leaves the stored flag alone, while false switches it off, so the two must not be folded
  // into a plain bool.
  std::optional<bool> strict_unlisted;
  // Not owned: both pointers lead into the parsed document, which has to stay alive while the
  // lists are read.
  const boost::json::value* admin_ips = nullptr;
  const boost::json::value* trusted_proxies = nullptr;
};

// Reads a submitted list; nullopt for a key that is absent or null.
Result<std::optional<store::AllowEntries>> readList(const boost::json::value* value,
                                                    std::string_view what) {
  // The caller tells three outcomes apart: an error, success with no list (leave the stored one
  // alone), and success with a list to merge.
  if (value == nullptr || value->is_null()) return std::optional<store::AllowEntries>();
  Result<store::AllowEntries> list = store::readIPEntries(*value);
  if (!list) return fail("Invalid " + std::string(what) + ": " + list.error().message);
  return std::optional<store::AllowEntries>(std::move(*list));
}

// The console's listing of one snapshot: built on the reading thread, and
// only ever touched there.
struct Listing {
  store::Snapshot policy;
  std::vector<ListedRule> rules;  // every rule, in name order
  size_t failed_lookups = 0;      // labels a lookup could not give
  std::chrono::steady_clock::time_point built_at;
  // The administrator's whole listing, made at the first ask.
  std::optional<reply::PreparedBodies> whole;

  const ListedRule* find(std::string_view name) const {
    auto it = std::ranges::lower_bound(rules, name, std::less<>(), &ListedRule::name);
    return it != rules.end() && it->name == name ? &*it : nullptr;
  }
};

// A listing without some labels is built again when asked this long after,
// so that a lookup that failed is tried again.
constexpr std::chrono::seconds kRetryLookups{60};

// The listing of the snapshot in force last asked for; on the reading thread.
std::shared_ptr<Listing>& keptListing() {
  static auto* kept = new std::shared_ptr<Listing>();
  return *kept;
}

// The listing of the snapshot in force: the kept one while the snapshot is
// unchanged, else built (the labels as consoleRule gives them) and kept.
boost::asio::awaitable<std::shared_ptr<Listing>> currentListing(Console& console, Context ctx) {
  store::Snapshot policy = console.store.snapshot();
  std::shared_ptr<Listing>& kept = keptListing();
  const auto now = std::chrono::steady_clock::now();
  if (kept && kept->policy == policy &&
      (kept->failed_lookups == 0 || now - kept->built_at < kRetryLookups)) {
    co_return kept;
  }
  auto built = std::make_shared<Listing>();
  built->policy = policy;
  built->built_at = now;
  built->rules.reserve(policy->rules().size());
  for (const auto& [name, rule] : policy->rules()) {
    if (!rule) continue;
    store::ProxyRule shown =
        co_await consoleRule(ctx, console.locator, rule->rule(), &built->failed_lookups);
    built->rules.push_back(listRule(name, std::move(shown), *policy));
  }
  // Lookups may have let a newer snapshot in meanwhile: this one is then only
  // its callers'.
  if (console.store.snapshot() == policy) kept = built;
  co_return built;
}

constexpr size_t kRulePage = 50, kMaxRulePage = 500;
constexpr size_t kEntryPage = 100, kMaxEntryPage = 1000;

// The reply of /api/list; nullopt when a scoped session's token no longer
// holds its rule. On the reading thread.
boost::asio::awaitable<std::optional<reply::PreparedJSON>> listReply(Console& console, Context ctx,
                                                                     SessionInfo caller,
                                                                     std::optional<PageQuery> page,
                                                                     bool gzip) {
  std::shared_ptr<Listing> listing = co_await currentListing(console, std::move(ctx));
  const store::State& names = *listing->policy;
  std::span<const ListedRule> shown = listing->rules;
  std::vector<ListedRule> owned;  // an owner's rules, those that exist
  if (caller.scoped) {
    // Checked again on the snapshot listed: the token may have changed
    // since the gate looked, and a session never sees another token.
    const ListedRule* own = holdsRule(caller, names) ? listing->find(caller.proxy_name) : nullptr;
    if (own == nullptr) co_return std::nullopt;
    shown = std::span(own, 1);
  } else if (caller.owner) {
    for (const std::string& proxy : caller.proxies) {
      if (const ListedRule* own = listing->find(proxy)) owned.push_back(*own);
    }
    shown = owned;
  }
  if (!page) {
    if (!isAdministrator(caller)) {
      co_return reply::prepareJSON(200, wholeListJSON(shown, names), gzip);
    }
    if (!listing->whole) listing->whole = reply::prepareBodies(wholeListJSON(shown, names));
    co_return reply::choose(*listing->whole, gzip);
  }
  co_return reply::prepareJSON(200, rulePageJSON(findRules(shown, *page), *page, names), gzip);
}

// The reply of /api/rule/entries for a rule the caller may manage; nullopt
// as listReply. On the reading thread.
boost::asio::awaitable<std::optional<reply::PreparedJSON>> entriesReply(Console& console,
                                                                        Context ctx,
                                                                        SessionInfo caller,
                                                                        std::string name,
                                                                        PageQuery page, bool gzip) {
  std::shared_ptr<Listing> listing = co_await currentListing(console, std::move(ctx));
  if (!holdsRule(caller, *listing->policy)) co_return std::nullopt;
  const ListedRule* rule = listing->find(name);
  if (rule == nullptr) co_return reply::prepareJSON(404, reply::errorBody(kUnknownProxy), gzip);
  const EntryPage found = findEntries(rule->rule.ips, page);
  co_return reply::prepareJSON(200, entryPageJSON(name, found, page, *listing->policy), gzip);
}

// The settings as /api/settings shows them; on the reading thread.
boost::asio::awaitable<std::string> settingsJSON(Console& console, Context ctx, bool scoped) {
  store::Snapshot policy = console.store.snapshot();
  const store::Settings& settings = policy->settings().settings();
  json::Writer w;
  w.beginObject().key("adminIPs");
  if (scoped) {
    w.beginArray().endArray();
  } else {
    store::AllowEntries entries = co_await consoleEntries(ctx, console.locator, settings.admin_ips);
    store::writeIPEntries(w, entries, store::Form::kConsole, policy.get());
  }
  w.key("strictUnlisted").boolean(settings.strict_unlisted).key("trustedProxies");
  if (scoped) {
    w.beginArray().endArray();
  } else {
    store::AllowEntries entries =
        co_await consoleEntries(ctx, console.locator, settings.trusted_proxies);
    store::writeIPEntries(w, entries, store::Form::kConsole);
  }
  w.endObject();
  co_return w.take();
}

// A reply built on the reading thread; none: the scoped session's token no
// longer holds its rule.
void sendRead(http::Response& response, std::optional<reply::PreparedJSON> out) {
  if (!out) {
    writeUnauthorized(response);
    return;
  }
  reply::sendPrepared(response, std::move(*out));
}

}  // namespace

boost::asio::awaitable<void> handleAPIList(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller) {
  Result<std::optional<PageQuery>> page =
      readPageQuery(request.queryValue("q"), request.queryValue("offset"),
                    request.queryValue("limit"), kRulePage, kMaxRulePage);
  if (!page) {
    sendError(response, page.error().message, 400);
    co_return;
  }
  std::optional<reply::PreparedJSON> out = co_await onReadingThread(
      listReply(console, request.context(), caller, std::move(*page), http::acceptsGzip(request)));
  sendRead(response, std::move(out));
}

boost::asio::awaitable<void> handleAPIRuleEntries(Console& console, const http::Request& request,
                                                  http::Response& response,
                                                  const SessionInfo& caller) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    co_return;
  }
  const std::optional<std::string> given = proxyNameOf(proxyNameQuery(request), response);
  if (!given) co_return;
  const std::string name(utf8::trimSpace(*given));
  if (name.empty()) {
    sendError(response, "name required", 400);
    co_return;
  }
  if (!mayManage(caller, name)) {
    writeJSONForbidden(response, kOnlyOwnProxy);
    co_return;
  }
  Result<std::optional<PageQuery>> page =
      readPageQuery(request.queryValue("q"), request.queryValue("offset"),
                    request.queryValue("limit"), kEntryPage, kMaxEntryPage);
  if (!page) {
    sendError(response, page.error().message, 400);
    co_return;
  }
  PageQuery query = page->value_or(PageQuery{.limit = kEntryPage});
  std::optional<reply::PreparedJSON> out = co_await onReadingThread(entriesReply(
      console, request.context(), caller, name, std::move(query), http::acceptsGzip(request)));
  sendRead(response, std::move(out));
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
  std::string text =
      co_await onReadingThread(settingsJSON(console, request.context(), !isAdministrator(caller)));
  reply::send(response, text);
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
  const store::StoreStatus saved = co_await store::commit(console.store, [&](store::Draft& draft) {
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
  audit::recordSettingsChange(console.audit, actorOf(caller),
                              sourceOf(*console.store.snapshot(), request), stored_before,
                              stored_after);
  sendOK(response);
}

}  // namespace quaylock::admin
