/*
 * Takes a posted access request through a row of checks, each ending in an error reply: method,
 * origin, whether requests are taken at all, JSON, pass, rule and note. Only what passes them all
 * reaches the book, whose outcome picks the reply. The pass is checked before the rule is looked
 * up, so a caller without a valid one gets the same reply whatever the proxy's rule says.
 */
#include "access/request_form.h"

#include <optional>
#include <string>

#include "addr/client_ip.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "json/read.h"
#include "json/texts.h"
#include "json/write.h"
#include "reply/send.h"
#include "requests/book.h"

namespace quaylock::access {
namespace {

void sendMessage(http::Response& response, std::string_view message) {
  json::Writer w;
  w.beginObject().key("message").string(message).key("ok").boolean(true).endObject();
  reply::sendJSON(response, 200, w.take());
}

}  // namespace

void handleAccessRequest(const AccessDeps& deps, const http::Request& request,
                         http::Response& response) {
  if (request.method() != "POST") {
    reply::sendMethodNotAllowed(response);
    return;
  }
  // The page posts from its own origin; a browser on another site's behalf
  // says so.
  if (const std::optional<std::string_view> site = request.header("Sec-Fetch-Site");
      site && *site != "same-origin" && *site != "none") {
    // Reached only when the header is present with another value, such as "same-site" or
    // "cross-site"; a request without Sec-Fetch-Site goes on to the checks below.
    reply::sendError(response, kRequestCrossOrigin, 403);
    return;
  }
  if (deps.requests == nullptr || deps.passes == nullptr || !deps.passes->ready()) {
    reply::sendError(response, kRequestsNotTaken, 403);
    return;
  }
  std::string proxy;
  std::string pass;
  std::string note;
  Status read =
      json::readBody(request.body(), json::type::kAccessRequest, [&](json::ObjectReader& r) {
        r.readString("proxy", &proxy);
        r.readString("pass", &pass);
        r.readString("note", &note);
      });
  if (!read) {
    reply::sendError(response, "Invalid JSON", 400);
    return;
  }
  const store::Snapshot policy = deps.store.snapshot();
  // Read as the forward-auth check reads it: the pass names that address.
  const std::string client =
      addr::clientIPFromForwardedHeaders(policy->settings().trusted_proxies(), request);
  // One reading of the clock serves both the pass check and the book.
  const Time now = Time::now();
  if (client.empty() || !deps.passes->verify(pass, proxy, client, now)) {
    reply::sendError(response, kRequestExpired, 403);
    return;
  }
  const store::CompiledRule* rule = policy->find(proxy);
  // An unknown proxy and a rule that takes no requests get one reply, so the text does not tell
  // them apart.
  if (rule == nullptr || !rule->rule().requests) {
    reply::sendError(response, kRequestsNotTaken, 403);
    return;
  }
  Result<std::string> clean = requests::cleanNote(note);
  if (!clean) {
    reply::sendError(response, clean.error().message, 400);
    return;
  }
  // `proxy` and the note are moved away here; the code below uses asked.request instead.
  requests::Book::AskResult asked =
      deps.requests->ask(std::move(proxy), client, std::move(*clean), now);
  switch (asked.outcome) {
    case requests::Book::Asked::kCreated:
      log::line("access request proxy=" + quote(asked.request.proxy) +
                " client=" + quote(asked.request.address) + " id=" + asked.request.id);
      // The notification of a new request.
      if (deps.requests->notices.requested) deps.requests->notices.requested(asked.request);
      sendMessage(response, kRequestSent);
      return;
    // Still a 200, but without the log line and the notice, so asking again does not notify twice.
    case requests::Book::Asked::kAlreadyAsked:
      sendMessage(response, kRequestAlreadyAsked);
      return;
    case requests::Book::Asked::kTooMany:
      reply::sendError(response, kRequestTooMany, 429);
      return;
  }
}

}  // namespace quaylock::access
