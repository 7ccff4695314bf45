// Sign-in, sign-out, the session's kind and the caller's own IPv4 address.
#ifndef QUAYLOCK_ADMIN_SIGNIN_H_
#define QUAYLOCK_ADMIN_SIGNIN_H_

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "admin/console.h"
#include "admin/sessions.h"
#include "audit/appender.h"
#include "base/error.h"
#include "http/request.h"
#include "http/response.h"
#include "throttle/signin_regulator.h"

namespace quaylock::admin {

// Where the TOTP steps used are also claimed so that instances sharing
// sign-ins never take one code twice (accounts::UsedSteps, awaited).
class StepShare {
 public:
  virtual ~StepShare() = default;
  // Records `step` as used by `account` unless it, or a later step a code
  // could still be taken from, was used on any instance; answers whether it
  // was recorded, or an error when the shared store cannot be asked.
  virtual boost::asio::awaitable<Result<bool>> claim(std::string account, int64_t step) = 0;
};

// GET "/login": 303 to "/" when sign-in is not required or the request has a
// valid session, else the sign-in page.
void handleLoginPage(Console& console, const http::Request& request, http::Response& response);

// POST "/api/login": a token signs in scoped to its proxy; without a token,
// the credentials sign in: an account of USERS_FILE when it is set (with
// its TOTP code in "totp" when it has a secret), else PLUGIN_USER as
// administrator. Neither this nor the sign-out
// looks at the method: their routes take POST alone.
boost::asio::awaitable<void> handleAPILogin(Console& console, const http::Request& request,
                                            http::Response& response);

// The audit line of sign-ins at "/api/login" that the regulation refused
// (the public endpoint's refusals are only logged): the first of a ban, or
// the sum of those refused since, with their count.
void recordRefusal(audit::AuditLog* audit, const throttle::SigninRegulator::Refused& refused);

// POST "/api/logout": ends the cookie's session and always clears the cookie.
boost::asio::awaitable<void> handleAPILogout(Console& console, const http::Request& request,
                                             http::Response& response);

// GET "/api/session" (gated): the kind of the admitted session.
void handleAPISession(const http::Request& request, http::Response& response,
                      const SessionInfo& caller);

// GET "/api/client-ip" (gated): {"ipv4":..., "ok":true}.
void handleAPIClientIP(Console& console, const http::Request& request, http::Response& response);

// The dotted-decimal IPv4 address of a client address text (IPv4, or
// IPv4-mapped IPv6), or empty text.
std::string ipv4Of(std::string_view client_ip);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_SIGNIN_H_
