/*
 * Answers the console's calls that list, approve and refuse pending access requests. Approving and
 * refusing follow one path: read the body, find the request by id and check the caller's right to
 * its proxy, take it out of the shared set when console.request_claims is set, then act, record
 * the change, notify and reply. A pending request can sit in two places, the local book in
 * console.requests and the shared set behind console.request_claims; either pointer may be null.
 * requestFor and claimed write the refusal themselves when they return nothing or false, so their
 * callers just return.
 */
#include "admin/requests.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "admin/api_reply.h"
#include "admin/console_changes.h"
#include "admin/editing.h"
#include "admin/gate.h"
#include "admin/rights.h"
#include "audit/appender.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "json/texts.h"
#include "json/write.h"
#include "reply/texts.h"
#include "requests/book.h"
#include "store/add_entry.h"

namespace quaylock::admin {
namespace {

// The request named by the body's "id", when the caller may see it; else
// answered kUnknownRequest, whether it exists or not: another rule's
// requests are no business of the caller's.
std::optional<requests::PendingRequest> requestFor(Console& console, const SessionInfo& caller,
                                                   std::string_view id, http::Response& response) {
  std::optional<requests::PendingRequest> found;
  // A value returned from here also proves that console.requests is set: with no book, or with an
  // empty id, found stays empty and the refusal is sent. The approve and refuse handlers rely on
  // this when they use console.requests without testing it.
  if (console.requests != nullptr && !id.empty()) {
    found = console.requests->find(id, Time::now());
  }
  if (!found || !mayManage(caller, found->proxy)) {
    sendError(response, kUnknownRequest);
    return std::nullopt;
  }
  return found;
}

// Takes the request out of the shared set; else answers why not (another
// instance answered it first: kUnknownRequest).
boost::asio::awaitable<bool> claimed(Console& console, const requests::PendingRequest& asked,
                                     http::Response& response) {
  Result<bool> claim = co_await console.request_claims->claim(asked);
  // An error leaves it open whether the claim went through, so the local copy stays in the book
  // and the caller stops.
  if (!claim) {
    sendError(response, reply::unknownOutcomeText(claim.error().message));
    co_return false;
  }
  // Removed locally on both answers: true means this call took it out of the shared set, false
  // that it was gone already, so in neither case may the book go on listing it.
  console.requests->remove(asked.id);
  if (!*claim) sendError(response, kUnknownRequest);
  co_return *claim;
}

// The request as the audit trail keeps it: under "request" in an approval's after, and as the
// whole before of a refusal. The proxy is left out because the audit record has a field of its own
// for it.
boost::json::value requestValue(const requests::PendingRequest& p) {
  boost::json::object o;
  o["id"] = p.id;
  o["address"] = p.address;
  o["time"] = formatRFC3339Seconds(p.time);
  return o;
}

}  // namespace

// Zero seconds stands for a permanent approval. The range check below refuses a zero from
// requestedTTL, so only the word "permanent" can give it, and only to an administrator.
Result<std::chrono::seconds> approvalLifetime(std::string_view text, const SessionInfo& caller) {
  text = utf8::trimSpace(text);
  if (text == "permanent") {
    if (!isAdministrator(caller)) return fail(std::string(kNeedAdminPermanent));
    return std::chrono::seconds(0);
  }
  Result<std::chrono::seconds> life = store::requestedTTL(text);
  // Both ends are allowed: 3600 s and 604800 s pass, 3599 s and 604801 s do not. A text that
  // requestedTTL refuses gets the same message.
  if (!life || *life < kApprovalShortest || *life > kApprovalLongest) {
    return fail(std::string(kBadLifetime));
  }
  return life;
}

boost::asio::awaitable<void> handleAPIRequests(Console& console, const http::Request& request,
                                               http::Response& response,
                                               const SessionInfo& caller) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    co_return;
  }
  std::vector<requests::PendingRequest> pending;
  // With no book the list is empty and the reply is still ok, with dropped as 0 for an
  // administrator.
  if (console.requests != nullptr) pending = console.requests->pending(Time::now());
  json::Writer w;
  w.beginObject();
  if (isAdministrator(caller)) {
    w.key("dropped").number(
        static_cast<int64_t>(console.requests != nullptr ? console.requests->dropped() : 0));
  }
  w.key("ok").boolean(true).key("requests").beginArray();
  for (const requests::PendingRequest& p : pending) {
    // The same test that approving and refusing apply, so a caller is shown just the requests it
    // could answer.
    if (!mayManage(caller, p.proxy)) continue;
    w.beginObject();
    w.key("address").string(p.address);
    w.key("id").string(p.id);
    w.key("note").string(p.note);
    w.key("proxy").string(p.proxy);
    w.key("time").string(formatRFC3339Seconds(p.time));
    w.endObject();
  }
  w.endArray().endObject();
  reply::send(response, w.take());
}

boost::asio::awaitable<void> handleAPIRequestApprove(Console& console, const http::Request& request,
                                                     http::Response& response,
                                                     const SessionInfo& caller) {
  std::string id;
  std::string lifetime;
  Status read = readBody(request.body(), json::type::kRequestAnswer, [&](json::ObjectReader& r) {
    r.readString("id", &id);
    r.readString("lifetime", &lifetime);
  });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  const std::optional<requests::PendingRequest> asked =
      requestFor(console, caller, utf8::trimSpace(id), response);
  if (!asked) co_return;
  // Checked before the claim: a bad lifetime or a missing right ends the call while the request is
  // still pending, with nothing to restore.
  Result<std::chrono::seconds> life = approvalLifetime(lifetime, caller);
  if (!life) {
    // The two refusals are told apart by their text alone, so approvalLifetime must return
    // kNeedAdminPermanent unchanged for this reply to be a 403.
    if (life.error().message == kNeedAdminPermanent) {
      writeJSONForbidden(response, kNeedAdminPermanent);
    } else {
      sendError(response, life.error().message);
    }
    co_return;
  }
  // Shared: taken out for every instance before the entry is added, so that
  // two approvers on two instances cannot both approve.
  if (console.request_claims != nullptr && !co_await claimed(console, *asked, response)) {
    co_return;
  }
  store::EntryTerms terms = consoleEntryTerms(caller);
  terms.names = false;  // the request names an address
  terms.ttl = *life;
  bool unbound = false;
  const store::EntryAdd added = co_await addConsoleEntry(console, request, caller, asked->proxy,
                                                         asked->address, terms, &unbound);
  // Not approved after all: pending again, as it would be unshared.
  const bool put_back = console.request_claims != nullptr &&
                        (unbound || (added.outcome != store::EntryAdd::Outcome::kListed &&
                                     added.outcome != store::EntryAdd::Outcome::kRuleGone));
  // Without claims there is nothing to put back: the request has not left the book, which loses it
  // below only once the entry is listed or the rule is gone. A rule that is gone leaves nothing to
  // approve, so that request is not restored either.
  if (put_back) console.request_claims->restore(*asked);
  if (unbound) {
    writeUnauthorized(response);
    co_return;
  }
  switch (added.outcome) {
    case store::EntryAdd::Outcome::kListed: {
      console.requests->remove(asked->id);
      boost::json::object after;
      // The address goes into the record only when this call added it; otherwise the record holds
      // just the expiry and the request.
      if (added.added) after["ips"] = boost::json::array{boost::json::value(asked->address)};
      // Taken from the store's answer, not worked out from the lifetime asked, so that record,
      // notification and reply show one expiry.
      after["expiresAt"] =
          added.expires_at.isZero() ? std::string() : formatRFC3339Seconds(added.expires_at);
      after["request"] = requestValue(*asked);
      const std::string actor = actorOf(caller);
      // Recorded before the reply is sent; the wrapper in routes.cc then waits for audit.written()
      // before the call ends.
      audit::recordChange(console.audit, {.actor = actor,
                                          .source = sourceOf(*console.store.snapshot(), request),
                                          .action = std::string(audit::action::kRequestApprove),
                                          .proxy = asked->proxy,
                                          .after = std::move(after)});
      // The notification of an approval.
      if (console.requests->notices.approved) {
        console.requests->notices.approved(*asked, actor, added.expires_at);
      }
      json::Writer w;
      w.beginObject()
          .key("expiresAt")
          .string(added.expires_at.isZero() ? std::string()
                                            : formatRFC3339Seconds(added.expires_at))
          .key("ok")
          .boolean(true)
          .endObject();
      reply::send(response, w.take());
      break;
    }
    case store::EntryAdd::Outcome::kRuleGone:
      console.requests->remove(asked->id);
      sendError(response, "Unknown proxy");
      break;
    default:
      // The book is not touched here, so the request can be answered again. With an unknown
      // outcome the entry may have been added after all, hence the different text.
      sendError(response,
                added.outcome_unknown ? reply::unknownOutcomeText(added.message) : added.message);
  }
}

// Taking the request out is the whole of a refusal, so, unlike an approval, it has no later step
// that would call for a restore.
boost::asio::awaitable<void> handleAPIRequestRefuse(Console& console, const http::Request& request,
                                                    http::Response& response,
                                                    const SessionInfo& caller) {
  std::string id;
  Status read = readBody(request.body(), json::type::kRequestAnswer,
                         [&](json::ObjectReader& r) { r.readString("id", &id); });
  if (!read) {
    sendError(response, "Invalid JSON");
    co_return;
  }
  const std::optional<requests::PendingRequest> asked =
      requestFor(console, caller, utf8::trimSpace(id), response);
  if (!asked) co_return;
  // Answered once: a second refusal, or an approval meanwhile, finds none.
  if (console.request_claims != nullptr) {
    if (!co_await claimed(console, *asked, response)) co_return;
  } else if (!console.requests->remove(asked->id)) {
    // Reached when another answer took the request out between the lookup above and this removal.
    sendError(response, kUnknownRequest);
    co_return;
  }
  const std::string actor = actorOf(caller);
  // Only before is set, since a refusal leaves nothing behind; an approval sets after instead.
  audit::recordChange(console.audit, {.actor = actor,
                                      .source = sourceOf(*console.store.snapshot(), request),
                                      .action = std::string(audit::action::kRequestRefuse),
                                      .proxy = asked->proxy,
                                      .before = requestValue(*asked)});
  // The notification of a refusal.
  if (console.requests->notices.refused) console.requests->notices.refused(*asked, actor);
  sendOK(response);
}

}  // namespace quaylock::admin
