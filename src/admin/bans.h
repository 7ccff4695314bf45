// The sign-in bans in force, as the console lists and lifts them.
#ifndef QUAYLOCK_ADMIN_BANS_H_
#define QUAYLOCK_ADMIN_BANS_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "admin/console.h"
#include "admin/sessions.h"
#include "base/time.h"
#include "http/request.h"
#include "http/response.h"
#include "throttle/signin_regulator.h"

namespace quaylock::admin {

// "address" or "user".
std::string_view banKindName(throttle::SigninRegulator::BanKind kind);

// When a ban with `left` to go at `now` ends, in whole seconds rounded up,
// so that it is never shown ended before it is.
Time banEnd(Time now, std::chrono::steady_clock::duration left);

// {"bans":[{"kind":…,"key":…,"until":…},…]} of the bans at `now`, the
// soonest end first (as shown, in seconds), then by kind, then by key.
std::string bansJSON(std::vector<throttle::SigninRegulator::Ban> bans, Time now);

// GET "/api/bans", administrators only: bansJSON() of the bans in force.
boost::asio::awaitable<void> handleAPIBans(Console& console, const http::Request& request,
                                           http::Response& response, const SessionInfo& caller);

// POST "/api/bans/lift" {"kind":"address"|"user","key":…}, administrators
// only: lifts the ban on every instance and clears its failures, recorded
// as a signin.unban change; {"ok":true}, or the console's error form.
boost::asio::awaitable<void> handleAPIBanLift(Console& console, const http::Request& request,
                                              http::Response& response, const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_BANS_H_
