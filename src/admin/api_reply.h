// Replies of the console API and the reading of its request bodies.
#ifndef QUAYLOCK_ADMIN_API_REPLY_H_
#define QUAYLOCK_ADMIN_API_REPLY_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "json/read.h"
#include "reply/send.h"
#include "store/backend.h"

namespace quaylock::admin {

// The console's replies are the shared ones.
using reply::sendError;
using reply::sendOK;
using reply::sendOKToken;

// What the caller is told of a change the store did not make: its message,
// or, when the store could not tell whether it was made, that it may be in
// force.
std::string storeErrorText(const store::StoreError& error);
inline Error storeError(const store::StoreError& error) { return Error{storeErrorText(error)}; }

// Console request bodies are read with the service's common rules.
using json::readBody;

// An optional switch: absent and null leave it unset; any other value than a
// bool fails the read.
void readOptionalBool(json::ObjectReader& r, std::string_view name, std::optional<bool>* out);

// The proxy a request names. Every route that takes one takes it as "name"
// and as "proxyName" alike (routes used to differ in which), so a script
// need not remember which; given twice, both must agree.
struct ProxyNameKeys {
  std::vector<std::pair<std::string_view, std::string>> given;  // key and value, as given
};
inline constexpr std::string_view kProxyNameKeys[] = {"name", "proxyName"};

// Reads both keys from a body, each a string when present and not null
// (any other value fails the read).
void readProxyName(json::ObjectReader& r, ProxyNameKeys* out);

// Reads the keys from the query: the first value of each.
ProxyNameKeys proxyNameQuery(const http::Request& request,
                             std::span<const std::string_view> keys = kProxyNameKeys);

// The name given, untrimmed ("" when no key is), or nullopt once two keys
// whose trimmed values differ have been answered 400 with
// {"error":"<key> and <key> differ","ok":false}: "name and proxyName differ".
std::optional<std::string> proxyNameOf(const ProxyNameKeys& keys, http::Response& response);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_API_REPLY_H_
