// One POST "/api/login" as the sign-in regulator sees it: refused while its
// client address (or, for a password, the user name) is banned, counted
// when it fails, and clearing the address's count when it succeeds.
#ifndef QUAYLOCK_ADMIN_LOGIN_ATTEMPT_H_
#define QUAYLOCK_ADMIN_LOGIN_ATTEMPT_H_

#include <optional>
#include <string>
#include <string_view>

#include "admin/console.h"
#include "http/request.h"
#include "http/response.h"
#include "throttle/signin_regulator.h"

namespace quaylock::admin {

class LoginAttempt {
 public:
  // A token sign-in when `user` is empty; a password sign-in as `user` (the
  // trimmed name, which must outlive this) otherwise.
  LoginAttempt(Console& console, const http::Request& request,
               std::optional<std::string_view> user);

  // While banned: answers 429 with Retry-After and returns true. Call it
  // before looking at any credential.
  bool refused(http::Response& response);
  void failed();
  void succeeded();

 private:
  throttle::Attempt attempt() const;

  throttle::SigninRegulator& regulator_;
  const std::string client_ip_;
  const std::optional<std::string_view> user_;
};

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_LOGIN_ATTEMPT_H_
