// Replies of the console API and the reading of its request bodies.
#ifndef QUAYLOCK_ADMIN_API_REPLY_H_
#define QUAYLOCK_ADMIN_API_REPLY_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/response.h"
#include "json/read.h"

namespace quaylock::admin {

// {"ok":true} through the JSON reply.
void sendOK(http::Response& response);
// {"ok":true,"token":token}.
void sendOKToken(http::Response& response, std::string_view token);
// {"error":message,"ok":false} with status 200.
void sendError(http::Response& response, std::string_view message);

// Reads a request body as one JSON object with the service's conventions:
// read(ObjectReader&) picks the fields; null reads as an object with every
// key missing. Fails for anything else, which handlers answer "Invalid JSON".
template <class F>
Status readBody(std::string_view body, std::string_view type_name, F&& read) {
  Result<boost::json::value> doc = json::parseFirst(body);
  if (!doc) return std::unexpected(doc.error());
  return json::readRecord(*doc, type_name, std::forward<F>(read));
}

// An optional switch: absent and null leave it unset; any other value than a
// bool fails the read.
void readOptionalBool(json::ObjectReader& r, std::string_view name, std::optional<bool>* out);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_API_REPLY_H_
