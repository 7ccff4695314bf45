#include "access/plugin_handler.h"

#include <optional>
#include <string>

#include "access/decision.h"
#include "base/log.h"
#include "base/quote.h"
#include "core/reply.h"
#include "json/read.h"
#include "json/write.h"

namespace quaylock::access {
namespace {

constexpr std::string_view kAllowReply = R"({"reject":false,"unchange":true})";

void sendReject(http::Response& response, std::string_view reason) {
  std::string body = R"({"reject":true,"reject_reason":)";
  json::appendQuoted(&body, reason);
  body.push_back('}');
  core::send(response, body);
}

// The part of a plugin request body that NewUserConn needs.
struct NewUserConnContent {
  std::string proxy_name;
  std::string proxy_name_alt;  // "proxyName": a fallback for an empty "proxy_name"
  std::string remote_addr;
};

Result<NewUserConnContent> readNewUserConn(std::string_view body) {
  json::Arena arena;
  Result<boost::json::value> doc = json::parseFirst(body, arena.storage());
  if (!doc) return std::unexpected(doc.error());
  NewUserConnContent content;
  Status read = json::readRecord(*doc, "plugin.Request", [&](json::ObjectReader& r) {
    r.readObject("content", [&](json::ObjectReader& c) {
      c.readString("proxy_name", &content.proxy_name);
      c.readString("proxyName", &content.proxy_name_alt);
      c.readString("remote_addr", &content.remote_addr);
    });
  });
  if (!read) return std::unexpected(read.error());
  return content;
}

}  // namespace

boost::asio::awaitable<void> handler(const store::Store& store, geo::Locator& locator,
                                     const http::Request& request, http::Response& response) {
  if (request.method() != "POST") {
    core::sendMethodNotAllowed(response);
    co_return;
  }
  const std::string op = request.queryValue("op").value_or(std::string());
  if (log::debugEnabled()) log::debug("/handler op=" + op);

  // Other operations are allowed without reading the body; the server skips
  // it, so the connection stays usable for the next call.
  if (op != "NewUserConn") {
    core::send(response, kAllowReply);
    co_return;
  }

  Result<NewUserConnContent> content = readNewUserConn(request.body());
  if (!content) {
    sendReject(response, "Invalid JSON");
    co_return;
  }
  const std::string& proxy_name =
      content->proxy_name.empty() ? content->proxy_name_alt : content->proxy_name;

  // The snapshot stays alive while the decision waits for a country.
  const store::Snapshot policy = store.snapshot();
  const Decision decision =
      co_await checkUserConn(*policy, locator, proxy_name, content->remote_addr);
  if (log::debugEnabled()) {
    log::debug("NewUserConn proxy=" + quote(proxy_name) + " remote=" + quote(content->remote_addr) +
               " reject=" + (decision.reject ? "true" : "false") +
               " reason=" + quote(decision.reason));
  }

  if (decision.reject) {
    sendReject(response, decision.reason);
  } else {
    core::send(response, kAllowReply);
  }
}

}  // namespace quaylock::access
