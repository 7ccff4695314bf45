/*
 * Writes replies into an http::Response along two paths. The direct one builds the body on the
 * spot: the JSON senders end in sendJSON(), the plain ones in sendPlain(). The other makes the
 * body beforehand, with prepareJSON() or with prepareBodies() and then choose() for each client,
 * and sendPrepared() hands it to the response with headers that match its coding.
 */
#include "reply/send.h"

#include <utility>

#include "http/content_coding.h"
#include "json/write.h"
#include "reply/texts.h"

namespace quaylock::reply {

void sendJSON(http::Response& response, int status, std::string_view compact_json) {
  response.setHeader("Content-Type", "application/json");
  response.setStatus(status);
  std::string& body = response.mutableBody();
  body.assign(compact_json);
  body.push_back('\n');
}

namespace {

std::string withNewline(std::string_view compact_json) {
  std::string body;
  body.reserve(compact_json.size() + 1);
  body.assign(compact_json);
  body.push_back('\n');
  return body;
}

}  // namespace

// The newline counts towards kGzipAbove: 1023 bytes of JSON make a body of 1024, sent as it is,
// while 1024 make 1025, which may be coded.
PreparedJSON prepareJSON(int status, std::string_view compact_json, bool accepts_gzip) {
  PreparedJSON out{.status = status, .body = withNewline(compact_json)};
  if (out.body.size() <= kGzipAbove) return out;
  // Set before the client's choice is looked at: the plain form of a long reply needs Vary too, or
  // a cache could give it the wrong clients.
  out.vary = true;
  if (!accepts_gzip) return out;
  std::string coded = http::gzip(out.body);
  // On an empty result the plain body, still in `out`, is sent instead.
  if (coded.empty()) return out;
  out.body = std::move(coded);
  out.gzip = true;
  return out;
}

PreparedBodies prepareBodies(std::string_view compact_json) {
  PreparedBodies out{.identity = std::make_shared<const std::string>(withNewline(compact_json))};
  if (out.identity->size() > kGzipAbove) {
    std::string coded = http::gzip(*out.identity);
    if (!coded.empty()) out.gzip = std::make_shared<const std::string>(std::move(coded));
  }
  return out;
}

PreparedJSON choose(const PreparedBodies& bodies, bool accepts_gzip) {
  // Taken from the plain size, not from whether a gzip form exists, so that both codings of one
  // reply carry the same Vary.
  const bool vary = bodies.identity->size() > kGzipAbove;
  if (accepts_gzip && bodies.gzip) return {.kept_body = bodies.gzip, .gzip = true, .vary = vary};
  return {.kept_body = bodies.identity, .vary = vary};
}

void sendPrepared(http::Response& response, PreparedJSON prepared) {
  response.setHeader("Content-Type", "application/json");
  if (prepared.gzip) response.setHeader("Content-Encoding", "gzip");
  if (prepared.vary) response.setHeader("Vary", "Accept-Encoding");
  response.setStatus(prepared.status);
  // choose() fills only kept_body and leaves `body` empty, so the pointer must be tried first.
  if (prepared.kept_body) {
    response.setSharedBody(std::move(prepared.kept_body));
  } else {
    response.setBody(std::move(prepared.body));
  }
}

void sendPlain(http::Response& response, int status, std::string_view message) {
  http::setPlainText(response, status, message);
}

void sendMethodNotAllowed(http::Response& response) {
  sendPlain(response, 405, "method not allowed");
}

std::string errorBody(std::string_view message) {
  std::string body = R"({"error":)";
  json::appendQuoted(&body, message);
  body += R"(,"ok":false})";
  return body;
}

void sendOK(http::Response& response) { send(response, R"({"ok":true})"); }

void sendOKToken(http::Response& response, std::string_view token) {
  std::string body = R"({"ok":true,"token":)";
  json::appendQuoted(&body, token);
  body.push_back('}');
  send(response, body);
}

void sendError(http::Response& response, std::string_view message, int status) {
  sendJSON(response, status, errorBody(message));
}

void sendTooManyFailures(http::Response& response, std::chrono::seconds retry_after) {
  // Header and text come from the same count: 90 seconds give "Retry-After: 90" and "try again in
  // 90 s".
  response.setHeader("Retry-After", std::to_string(retry_after.count()));
  sendError(response, tooManyFailuresText(retry_after), 429);
}

}  // namespace quaylock::reply
