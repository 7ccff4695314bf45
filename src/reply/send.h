// The reply forms every feature writes: the JSON reply, the plain-text
// form, and the error bodies of the console and the public endpoint.
#ifndef QUAYLOCK_REPLY_SEND_H_
#define QUAYLOCK_REPLY_SEND_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/response.h"

namespace quaylock::reply {

// The JSON reply with a status: Content-Type "application/json", the
// compact JSON text (as the json writer makes it) and one newline.
void sendJSON(http::Response& response, int status, std::string_view compact_json);

// The JSON reply with status 200, whatever the value says.
inline void send(http::Response& response, std::string_view compact_json) {
  sendJSON(response, 200, compact_json);
}

// A JSON reply made ready away from the io threads, which then only move it
// into the response: its body (the compact JSON text and one newline) in
// the coding it is sent in.
struct PreparedJSON {
  int status = 200;
  std::string body;
  std::shared_ptr<const std::string> kept_body;  // when set, the body (never copied)
  bool gzip = false;                             // the body is gzip-coded
  bool vary = false;                             // the body's coding depended on Accept-Encoding
};

// Replies longer than this are sent gzip-coded to a client that takes it.
inline constexpr size_t kGzipAbove = 1024;

// The reply of `compact_json`, gzip-coded when it is longer than
// kGzipAbove and the client takes gzip.
PreparedJSON prepareJSON(int status, std::string_view compact_json, bool accepts_gzip);

// Both codings of one reply, for replies kept and sent many times.
struct PreparedBodies {
  std::shared_ptr<const std::string> identity;
  std::shared_ptr<const std::string> gzip;  // null when not longer than kGzipAbove
};
PreparedBodies prepareBodies(std::string_view compact_json);
PreparedJSON choose(const PreparedBodies& bodies, bool accepts_gzip);

// Sends the prepared reply with Content-Type "application/json", and
// "Content-Encoding: gzip" and "Vary: Accept-Encoding" as it says.
void sendPrepared(http::Response& response, PreparedJSON prepared);

// The plain-text form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, the message and a newline.
void sendPlain(http::Response& response, int status, std::string_view message);

// 405 "method not allowed" in the plain-text form.
void sendMethodNotAllowed(http::Response& response);

// {"error":message,"ok":false}: the refusal body of the console API and the
// public endpoint.
std::string errorBody(std::string_view message);

// The console's replies: {"ok":true}; {"ok":true,"token":token}; and a
// refusal, status 200 unless given.
void sendOK(http::Response& response);
void sendOKToken(http::Response& response, std::string_view token);
void sendError(http::Response& response, std::string_view message, int status = 200);

// 429 with Retry-After and the refusal body: a sign-in or token check while
// the client's address or the user name is banned.
void sendTooManyFailures(http::Response& response, std::chrono::seconds retry_after);

}  // namespace quaylock::reply

#endif  // QUAYLOCK_REPLY_SEND_H_
