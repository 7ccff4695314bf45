/*
 * Ties one sign-in request to the regulator that counts failures. Ask refused() first, then report
 * the outcome once with failed() or succeeded().
 */
#include "admin/login_attempt.h"

#include "addr/client_ip.h"
#include "reply/send.h"

namespace quaylock::admin {

// The address is worked out once, so a settings change in mid-request cannot make the ban check
// and the count name different clients.
LoginAttempt::LoginAttempt(Console& console, const http::Request& request,
                           std::optional<std::string_view> user)
    : regulator_(console.regulator),
      client_ip_(addr::clientIPFromRequest(console.store.snapshot()->settings().trusted_proxies(),
                                           request.remoteAddr(), request)),
      user_(user) {}

bool LoginAttempt::refused(http::Response& response) {
  const std::chrono::seconds wait = regulator_.refusal(attempt());
  if (wait.count() == 0) return false;
  reply::sendTooManyFailures(response, wait);
  return true;
}

void LoginAttempt::failed() { regulator_.failed(attempt()); }

void LoginAttempt::succeeded() { regulator_.succeeded(attempt()); }

throttle::Attempt LoginAttempt::attempt() const {
  return {user_ ? "password sign-in" : "token sign-in", client_ip_, user_};
}

}  // namespace quaylock::admin
