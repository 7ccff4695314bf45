/*
 * Polls status and alarms in an endless coroutine and publishes each outcome as an immutable
 * snapshot. run() carries the previous Health from round to round; next() merges the two replies
 * into it and logs just the differences between the alarm lists. A failed alarm read keeps the old
 * list, so an outage neither clears alarms nor logs them again afterwards.
 */
#include "etcd/health.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/events.h"
#include "base/log.h"

namespace quaylock::etcd {
namespace asio = boost::asio;
namespace {

// Member and type together identify an alarm, so the same type raised on two members is logged
// twice.
bool sameAlarm(const Alarm& a, const Alarm& b) {
  return a.member_id == b.member_id && a.type == b.type;
}

bool holds(const std::vector<Alarm>& alarms, const Alarm& alarm) {
  return std::ranges::any_of(alarms, [&](const Alarm& a) { return sameAlarm(a, alarm); });
}

std::string alarmText(const Alarm& alarm) {
  return "etcd alarm " + alarm.type + " on member " + std::to_string(alarm.member_id);
}

std::string raisedLine(const Alarm& alarm) {
  std::string line = "warning: " + alarmText(alarm) + " raised";
  if (alarm.type == "NOSPACE") {
    line +=
        ": its database reached the space quota (--quota-backend-bytes) and etcd refuses every "
        "change until space is freed (compact, defragment, then disarm the alarm); decisions go "
        "on with the policy in force";
  } else {
    line += ": etcd may refuse changes until it is resolved and disarmed";
  }
  return line;
}

}  // namespace

bool Health::raised(std::string_view type) const {
  return std::ranges::any_of(alarms, [&](const Alarm& a) { return a.type == type; });
}

Health HealthMonitor::next(const Health& before, Result<MemberStatus> status,
                           Result<std::vector<Alarm>> alarms,
                           std::chrono::system_clock::time_point now) {
  Health out = before;
  out.error.clear();
  if (status) {
    out.status = std::move(*status);
  } else {
    out.error = status.error().message;
  }
  if (alarms) {
    for (const Alarm& a : *alarms) {
      if (holds(before.alarms, a)) continue;
      log::line(raisedLine(a));
      if (a.type == "NOSPACE") {
        events::emit({.kind = events::Kind::kStoreTooLarge,
                      .fields = {{"message", alarmText(a) + " raised: etcd refuses every write"}}});
      }
    }
    for (const Alarm& a : before.alarms) {
      if (!holds(*alarms, a)) log::line(alarmText(a) + " cleared");
    }
    // Moved only now, since both comparisons above read the new list.
    out.alarms = std::move(*alarms);
  } else {
    out.error += (out.error.empty() ? "" : "; ") + alarms.error().message;
  }
  // When one of the two reads fails, the other's values are still taken over, but `read` and
  // `read_at` stay as they were.
  if (out.error.empty()) {
    out.read = true;
    out.read_at = now;
  }
  return out;
}

asio::awaitable<void> HealthMonitor::run(Client& client) {
  // Copied before the first suspension: the monitor may be gone when the coroutine resumes, so the
  // loop touches none of its members.
  const std::shared_ptr<State> state = state_;
  const std::chrono::seconds interval = interval_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Health last;
  for (;;) {
    Result<MemberStatus> status = co_await client.memberStatus();
    Result<std::vector<Alarm>> alarms = co_await client.alarms();
    last = next(last, std::move(status), std::move(alarms), std::chrono::system_clock::now());
    state->latest.store(std::make_shared<const Health>(last));
    timer.expires_after(interval);
    // With as_tuple a cancelled wait comes back as a value, not an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace quaylock::etcd
