#include "admin/api_reply.h"

#include "core/reply.h"
#include "json/write.h"

namespace quaylock::admin {

void sendOK(http::Response& response) { core::send(response, R"({"ok":true})"); }

void sendOKToken(http::Response& response, std::string_view token) {
  std::string body = R"({"ok":true,"token":)";
  json::appendQuoted(&body, token);
  body.push_back('}');
  core::send(response, body);
}

void sendError(http::Response& response, std::string_view message) {
  std::string body = R"({"error":)";
  json::appendQuoted(&body, message);
  body += R"(,"ok":false})";
  core::send(response, body);
}

void readOptionalBool(json::ObjectReader& r, std::string_view name, std::optional<bool>* out) {
  const boost::json::value* v = r.find(name);
  if (v == nullptr || v->is_null()) return;
  bool value = false;
  r.readBool(name, &value);
  if (r.ok()) *out = value;
}

}  // namespace quaylock::admin
