/*
 * Small helpers that console routes use to read requests and word errors. A proxy name may arrive
 * under several keys: readProxyName collects them from a JSON body and proxyNameQuery from the
 * query, and proxyNameOf then settles on one name or answers 400 itself.
 */
#include "admin/api_reply.h"

#include "base/utf8.h"
#include "reply/texts.h"

namespace quaylock::admin {

std::string storeErrorText(const store::StoreError& error) {
  if (error.kind == store::StoreErrorKind::kUnknownOutcome) {
    return reply::unknownOutcomeText(error.message);
  }
  return error.message;
}

void readOptionalBool(json::ObjectReader& r, std::string_view name, std::optional<bool>* out) {
  const boost::json::value* v = r.find(name);
  // Absent and null both leave *out untouched, which keeps "not given" apart from false.
  if (v == nullptr || v->is_null()) return;
  bool value = false;
  r.readBool(name, &value);
  if (r.ok()) *out = value;
}

void readProxyName(json::ObjectReader& r, ProxyNameKeys* out) {
  for (std::string_view key : kProxyNameKeys) {
    const boost::json::value* v = r.find(key);
    if (v == nullptr || v->is_null()) continue;
    std::string value;
    r.readString(key, &value);
    if (r.ok()) out->given.emplace_back(key, std::move(value));
  }
}

ProxyNameKeys proxyNameQuery(const http::Request& request, std::span<const std::string_view> keys) {
  ProxyNameKeys out;
  for (std::string_view key : keys) {
    if (std::optional<std::string> value = request.queryValue(key)) {
      out.given.emplace_back(key, std::move(*value));
    }
  }
  return out;
}

// An empty string means that no key was given; nullopt means the 400 has been sent and the caller
// must stop. Values are compared trimmed, but the first is returned as written: " web" and "web"
// agree and yield " web".
std::optional<std::string> proxyNameOf(const ProxyNameKeys& keys, http::Response& response) {
  if (keys.given.empty()) return std::string();
  const auto& [first_key, first] = keys.given.front();
  for (const auto& [key, value] : keys.given) {
    if (utf8::trimSpace(value) != utf8::trimSpace(first)) {
      sendError(response, std::string(first_key) + " and " + std::string(key) + " differ", 400);
      return std::nullopt;
    }
  }
  return first;
}

}  // namespace quaylock::admin
