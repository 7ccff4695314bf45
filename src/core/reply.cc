/*
 * Fills in the response it is handed: headers and status first, then the body, which replaces
 * whatever an earlier call left there.
 */
#include "core/reply.h"

namespace quaylock::core {

void send(http::Response& response, std::string_view compact_json) {
  sendJSON(response, 200, compact_json);
}

// The text goes out as given, without a check that it is JSON, so the caller answers for its form.
void sendJSON(http::Response& response, int status, std::string_view compact_json) {
  response.setHeader("Content-Type", "application/json");
  response.setStatus(status);
  std::string& body = response.mutableBody();
  body.assign(compact_json);
  body.push_back('\n');
}

void sendPlain(http::Response& response, int status, std::string_view message) {
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setStatus(status);
  std::string& body = response.mutableBody();
  body.assign(message);
  body.push_back('\n');
}

void sendMethodNotAllowed(http::Response& response) {
  sendPlain(response, 405, "method not allowed");
}

}  // namespace quaylock::core
