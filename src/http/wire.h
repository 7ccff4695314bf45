// The bytes of a reply before its body: status line and header block, with
// the framing headers (Date, Content-Length, Connection) the server owns.
#ifndef QUAYLOCK_HTTP_WIRE_H_
#define QUAYLOCK_HTTP_WIRE_H_

#include <string>
#include <string_view>

#include "http/response.h"

namespace quaylock::http {

struct Framing {
  bool keep_alive = true;
  // The request was HTTP/1.0: keep-alive must then be said out loud.
  bool http10 = false;
};

// Whether a reply with this status may carry a body (not 1xx, 204, 304).
bool statusAllowsBody(int status);

// Appends the status line and headers of `response`, ending with the empty
// line. Header names that are not tokens are dropped and line breaks in
// values become spaces, so a handler can never split the header block.
// Content-Length, Transfer-Encoding and Connection set by the handler are
// replaced by the server's own.
void writeHead(std::string& out, const Response& response, const Framing& framing);

// Whether the handler asked for the connection to end after this reply.
bool wantsClose(const Response& response);

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted at most once a second per thread.
std::string_view httpDate();

// The standard reason phrase of a status code ("Not Found").
std::string_view reasonPhrase(int status);

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_WIRE_H_
