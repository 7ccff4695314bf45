/*
 * Serves the audit trail as JSON, newest entries first. Once the method, the caller's rights and
 * the limit have passed, one of three sources answers: the replica shared by several instances, a
 * fixed empty reply when auditing is off, or the local file, read through offload. The replica is
 * asked first, so a shared trail is served without asking whether the local one is enabled.
 */
#include "admin/activity.h"

#include <string>
#include <vector>

#include "admin/gate.h"
#include "admin/rights.h"
#include "audit/appender.h"
#include "audit/line.h"
#include "audit/tail.h"
#include "base/lists.h"
#include "base/offload.h"
#include "json/write.h"
#include "reply/send.h"

namespace quaylock::admin {
namespace {

void writeEntries(http::Response& response, const std::vector<boost::json::value>& entries) {
  json::Writer w;
  w.beginObject().key("entries").beginArray();
  for (const boost::json::value& entry : entries) audit::writeInOrder(w, entry);
  w.endArray().endObject();
  reply::send(response, w.text());
}

}  // namespace

std::optional<size_t> auditLimit(std::optional<std::string_view> text) {
  if (!text) return kMaxAuditEntries;
  // A number outside the range is refused, not moved to the nearest bound: "0" fails the lower
  // check and "101" the upper one, while "100" passes.
  const std::optional<uint64_t> value = parseDigits(*text, 3);
  if (!value || *value < 1 || *value > kMaxAuditEntries) return std::nullopt;
  return static_cast<size_t>(*value);
}

boost::asio::awaitable<void> handleAPIAudit(Console& console, const http::Request& request,
                                            http::Response& response, const SessionInfo& caller) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    co_return;
  }
  if (!isAdministrator(caller)) {
    writeJSONForbidden(response, kNeedAdminAudit);
    co_return;
  }
  const std::optional<std::string> given = request.queryValue("limit");
  // The view borrows from `given`, which therefore has to outlive this call.
  const std::optional<size_t> limit =
      auditLimit(given ? std::optional<std::string_view>(*given) : std::nullopt);
  if (!limit) {
    reply::sendError(response, "limit must be a whole number from 1 to 100", 400);
    co_return;
  }
  // Shared by several instances: the trail of all of them.
  if (audit::AuditReplica* shared = console.audit ? console.audit->replica() : nullptr) {
    Result<std::vector<std::string>> lines = co_await shared->newest(*limit);
    if (!lines) {
      // A failed read is answered as an error, so that it cannot be mistaken for a trail without
      // entries.
      reply::sendError(response, "audit trail unavailable: " + lines.error().message, 503);
      co_return;
    }
    writeEntries(response, audit::entriesOf(*lines));
    co_return;
  }
  if (console.audit == nullptr || !console.audit->enabled()) {
    reply::send(response, R"({"entries":[],"enabled":false})");
    co_return;
  }
  // The lambda below borrows `path` from this coroutine's frame, which stays alive while the
  // co_await is suspended.
  const std::string path = console.audit->path();
  const size_t n = *limit;
  // Reading waits on the disk.
  Result<std::vector<boost::json::value>> entries =
      co_await offload([&path, n] { return audit::lastEntries(path, n); });
  if (!entries) {
    reply::sendError(response, entries.error().message);
    co_return;
  }
  writeEntries(response, *entries);
}

}  // namespace quaylock::admin
