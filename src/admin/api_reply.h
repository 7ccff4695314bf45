// Replies of the console API and the reading of its request bodies.
#ifndef QUAYLOCK_ADMIN_API_REPLY_H_
#define QUAYLOCK_ADMIN_API_REPLY_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_API_REPLY_H_
