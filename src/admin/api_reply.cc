#include "admin/api_reply.h"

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
  if (v == nullptr || v->is_null()) return;
  bool value = false;
  r.readBool(name, &value);
  if (r.ok()) *out = value;
}

}  // namespace quaylock::admin
