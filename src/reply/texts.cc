/*
 * Turns a Code into the words and the status that leave the program. One constant table holds a
 * row for each code, and textsOf() finds the row by the code's number; reasonText() and denyView()
 * start from that row and work in the caller's detail. The two functions at the end build
 * sentences that belong to no code. Nothing here changes after compilation, so any thread may call
 * in without a lock.
 */
#include "reply/texts.h"

#include <array>

#include "base/ascii.h"
#include "base/utf8.h"

namespace quaylock::reply {
namespace {

// Used by the rows that have nothing more exact to tell a visitor, and by denyView() for rows
// without a title.
constexpr std::string_view kDefaultTitle = "Access denied";
constexpr std::string_view kDefaultMessage = "You don't have permission to view this resource.";

constexpr std::string_view kRegionTitle = "Location restricted";
constexpr std::string_view kRegionMessage =
    "Your connection isn't allowed from your current region.";
constexpr std::string_view kNotListedTitle = "IP not authorized";
constexpr std::string_view kNotListedMessage =
    "Your IP address isn't on the allowlist for this service.";
// Shared by client_missing and early_data, the two rows where the client's address is not known
// yet.
constexpr std::string_view kConnectionTitle = "Connection error";
constexpr std::string_view kConnectionMessage =
    "We couldn't identify your connection. Refresh the page to try again.";

// In the order of Code. A wire text that changes breaks peers and the
// people reading their logs: change none of them.
constexpr std::array<CodeTexts, kCodeCount> kTexts{{
    {"admin_address", "", 200, "", ""},
    {"no_rule", "", 200, "", ""},
    {"trusted_proxy", "", 200, "", ""},
    {"open_rule", "", 200, "", ""},
    {"listed", "", 200, "", ""},
    {"country_allowed", "", 200, "", ""},
    {"geo_disabled", "", 200, "", ""},
    {"caddy_auth_off", "", 200, "", ""},
    {"other_operation", "", 200, "", ""},
    {"strict_unlisted", "proxy not in allowlist (strict mode)", 403, "Service unavailable",
     "This proxy isn't registered in the access policy."},
    {"no_addresses_listed", "no IPs whitelisted for this proxy", 403, "Access not configured",
     "This service has no allowed addresses configured yet."},
    {"not_listed", "source IP not whitelisted", 403, kNotListedTitle, kNotListedMessage},
    {"no_countries", "geo restrict enabled but no countries configured", 403, kDefaultTitle,
     kDefaultMessage},
    {"country_refused",
     "this whitelist only accepts IPs located in allowed countries; your IP resolves to ", 403,
     kRegionTitle, kRegionMessage},
    {"geo_failed", "geo check failed: ", 403, "Verification failed",
     "We couldn't verify your location. Please try again in a moment."},
    {"no_client_address", "cannot resolve client address", 403, kDefaultTitle, kDefaultMessage},
    {"invalid_body", "Invalid JSON", 400, kDefaultTitle, kDefaultMessage},
    {"untrusted_peer", "request not from a trusted proxy", 403, "Configuration error",
     "The reverse proxy isn't authorized to perform access checks."},
    {"proxy_missing", "proxy query parameter required", 400, kDefaultTitle, kDefaultMessage},
    {"unknown_proxy", "unknown proxy", 404, "Service not found",
     "No access policy exists for this destination."},
    {"client_missing", "missing client IP in X-Real-IP or X-Forwarded-For", 400, kConnectionTitle,
     kConnectionMessage},
    {"early_data", "TLS early data (0-RTT): client IP not yet available; retry without 0-RTT", 425,
     kConnectionTitle, kConnectionMessage},
    {"stale_policy", "policy may be stale", 503, "Service unavailable",
     "Access can't be checked right now. Please try again in a moment."},
}};

}  // namespace

// The enumerator's value is the row's index: kNoRule is 1 and gives "no_rule". A code added to the
// enum needs its row at the same place; with a row too few the table still compiles, its last row
// empty.
std::string_view codeName(Code code) { return kTexts[static_cast<size_t>(code)].name; }

const CodeTexts& textsOf(Code code) { return kTexts[static_cast<size_t>(code)]; }

// The detail is appended as it is, with no separator, so the reasons that expect one end in a
// space: kGeoFailed with "timeout" gives "geo check failed: timeout". For a code that lets
// through, the result is the detail alone.
std::string reasonText(Code code, std::string_view detail) {
  std::string out(textsOf(code).reason);
  out.append(detail);
  return out;
}

DenyView denyView(Code code, std::string_view detail) {
  const CodeTexts& t = textsOf(code);
  DenyView view{t.title, t.message, {}};
  // Rows of codes that let through have no title; the page then shows the default pair rather than
  // an empty heading.
  if (view.title.empty()) view = {kDefaultTitle, kDefaultMessage, {}};
  // Without a space in the detail, rfind() gives npos, and npos + 1 wraps to 0, so the whole
  // detail is taken as the last word.
  if (code == Code::kCountryRefused) {
    // The badge shows the refused country when its last word is a code.
    const std::string_view last = utf8::trimSpace(detail.substr(detail.rfind(' ') + 1));
    // "de" gives the badge "DE"; "unknown" gives none. Only the length of two bytes is tested, not
    // that they are letters.
    if (last.size() == 2) view.country = asciiUpper(last);
  }
  return view;
}

std::string tooManyFailuresText(std::chrono::seconds retry_after) {
  return "too many failed sign-ins; try again in " + std::to_string(retry_after.count()) + " s";
}

std::string unknownOutcomeText(std::string_view cause) {
  return "outcome unknown: the change may or may not be in force (" + std::string(cause) +
         "); reload the list to see whether it was made before trying again";
}

}  // namespace quaylock::reply
