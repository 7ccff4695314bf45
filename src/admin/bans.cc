/*
 * Lists the sign-in bans in force as JSON and lifts a single one by kind and key, for
 * administrators. Both handlers check the caller's rights before they turn to the regulator, which
 * holds the bans. The regulator gives the time a ban has left, and banEnd() adds it to the current
 * time to get an end that can be shown. A lift is recorded as a change once the regulator has
 * confirmed it, and the caller is answered after that.
 */
#include "admin/bans.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <optional>
#include <tuple>
#include <utility>

#include "admin/api_reply.h"
#include "admin/console_changes.h"
#include "admin/gate.h"
#include "admin/rights.h"
#include "audit/appender.h"
#include "base/utf8.h"
#include "json/texts.h"
#include "json/write.h"
#include "reply/send.h"

namespace quaylock::admin {
namespace {

using throttle::SigninRegulator;
using BanKind = SigninRegulator::BanKind;

// A ban with its end already rounded to seconds, so that sorting compares what the reader sees and
// not the finer time left.
struct Shown {
  BanKind kind;
  std::string key;
  Time until;
};

// The reverse of banKindName(), matched exactly: "User" gives nullopt, which the lift handler
// answers with an error.
std::optional<BanKind> banKindOf(std::string_view name) {
  if (name == "address") return BanKind::kAddress;
  if (name == "user") return BanKind::kUser;
  return std::nullopt;
}

// The ban as the audit trail records it.
boost::json::value banValue(const SigninRegulator::Ban& ban, Time now) {
  boost::json::object o;
  o["kind"] = banKindName(ban.kind);
  o["key"] = ban.key;
  o["until"] = formatRFC3339Seconds(banEnd(now, ban.left));
  return o;
}

}  // namespace

std::string_view banKindName(BanKind kind) { return kind == BanKind::kUser ? "user" : "address"; }

Time banEnd(Time now, std::chrono::steady_clock::duration left) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t nanos = now.nanos + std::max<int64_t>(0, std::chrono::nanoseconds(left).count());
  // At 100 s and 200'000'000 ns with 1.5 s left, `nanos` is 1'700'000'000, which rounds up to 2,
  // so the end is 102 s. Exactly 1'000'000'000 stays 1. A negative time left was raised to 0
  // above.
  return Time{now.seconds + (nanos + kNanosPerSecond - 1) / kNanosPerSecond, 0};
}

std::string bansJSON(std::vector<SigninRegulator::Ban> bans, Time now) {
  std::vector<Shown> shown;
  shown.reserve(bans.size());
  for (SigninRegulator::Ban& ban : bans) {
    // The key is moved out, which is possible because `bans` was taken by value.
    shown.push_back({ban.kind, std::move(ban.key), banEnd(now, ban.left)});
  }
  // Ordered as shown: bans ending within the same second by kind and key.
  std::ranges::sort(shown, [](const Shown& a, const Shown& b) {
    // The rounded end decides first; the kind, in its enum's order, and then the key settle ties,
    // so equal seconds do not make the order vary between calls.
    return std::tie(a.until, a.kind, a.key) < std::tie(b.until, b.kind, b.key);
  });
  json::Writer w;
  w.beginObject().key("bans").beginArray();
  for (const Shown& s : shown) {
    w.beginObject();
    w.key("kind").string(banKindName(s.kind));
    w.key("key").string(s.key);
    w.key("until").string(formatRFC3339Seconds(s.until));
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

boost::asio::awaitable<void> handleAPIBans(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    co_return;
  }
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminBans);
    co_return;
  }
  reply::send(response, bansJSON(console.regulator.bans(), Time::now()));
}

boost::asio::awaitable<void> handleAPIBanLift(Console& console, const http::Request& request,
                                              http::Response& response, const SessionInfo& caller) {
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminBans);
    co_return;
  }
  // Filled by the read below and checked after it, so that a malformed body, an unknown kind and
  // an empty key each get their own message.
  std::string kind_name;
  std::string key;
  Status read = readBody(request.body(), json::type::kBanLiftRequest, [&](json::ObjectReader& r) {
    r.readString("kind", &kind_name);
    r.readString("key", &key);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  const std::optional<BanKind> kind = banKindOf(utf8::trimSpace(kind_name));
  if (!kind) {
    sendError(response, R"(kind must be "address" or "user")");
    co_return;
  }
  const std::string_view trimmed = utf8::trimSpace(key);
  if (trimmed.empty()) {
    sendError(response, "key required");
    co_return;
  }
  // The regulator hands back the ban it removed, which is where the audit entry gets its key and
  // time left. Without one there is nothing to record, and the caller gets an error.
  const std::optional<SigninRegulator::Ban> lifted = console.regulator.lift(*kind, trimmed);
  if (!lifted) {
    sendError(response, "No such ban");
    co_return;
  }
  // The explicit null in `after` states that the ban is gone, where an absent value would say
  // nothing. The end in `before` is worked out from the time the ban still had left.
  audit::recordChange(console.audit, {.actor = actorOf(caller),
                                      .source = sourceOf(*console.store.snapshot(), request),
                                      .action = std::string(audit::action::kSigninUnban),
                                      .before = banValue(*lifted, Time::now()),
                                      .after = boost::json::value(nullptr)});
  sendOK(response);
}

}  // namespace quaylock::admin
