/*
 * Fills in an http::Response for each reply form. The JSON helpers build a small body by hand,
 * pass every variable string through json::appendQuoted for its quotes and escaping, and end in
 * sendJSON, while the plain-text ones end in http::setPlainText.
 */
#include "reply/send.h"

#include "json/write.h"
#include "reply/texts.h"

namespace quaylock::reply {

void sendJSON(http::Response& response, int status, std::string_view compact_json) {
  response.setHeader("Content-Type", "application/json");
  response.setStatus(status);
  std::string& body = response.mutableBody();
  // Replaces whatever body the response already held, so the last send wins.
  body.assign(compact_json);
  body.push_back('\n');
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
  // Header and text share one count: 90 seconds gives "Retry-After: 90" and "try again in 90 s".
  response.setHeader("Retry-After", std::to_string(retry_after.count()));
  sendError(response, tooManyFailuresText(retry_after), 429);
}

}  // namespace quaylock::reply
