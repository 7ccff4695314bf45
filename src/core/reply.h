// The reply forms the handlers share.
#ifndef QUAYLOCK_CORE_REPLY_H_
#define QUAYLOCK_CORE_REPLY_H_

#include <string>
#include <string_view>

#include "http/response.h"

namespace quaylock::core {

// The JSON reply: status 200 whatever the value says, Content-Type
// "application/json", the compact JSON text (as the json writer makes it)
// followed by one newline.
void send(http::Response& response, std::string_view compact_json);

// The JSON reply with another status, for the endpoints that set their own.
void sendJSON(http::Response& response, int status, std::string_view compact_json);

// The plain-text form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, the message and a newline.
void sendPlain(http::Response& response, int status, std::string_view message);

// 405 "method not allowed" in the plain-text form.
void sendMethodNotAllowed(http::Response& response);

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_REPLY_H_
