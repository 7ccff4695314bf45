// etcd's own state, read now and then on the etcd thread: the size of its
// database and the alarms raised. A member whose database reached its
// quota raises NOSPACE and then refuses every write, the policy's changes
// among them, until the operator frees space and disarms the alarm; reads
// and decisions go on, so nothing else would tell. The console's status
// and the metrics show the last reading; a raised alarm is logged once,
// and once more when it clears.
#ifndef QUAYLOCK_ETCD_HEALTH_H_
#define QUAYLOCK_ETCD_HEALTH_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_slot.h"
#include "etcd/client.h"
#include "etcd/types.h"

namespace quaylock::etcd {

struct Health {
  // What the last good reading found; `status` and `alarms` stay empty
  // until one has worked.
  bool read = false;
  MemberStatus status;
  std::vector<Alarm> alarms;
  std::chrono::system_clock::time_point read_at;  // of the last good reading
  // Why the last reading failed; empty when it worked.
  std::string error;

  bool raised(std::string_view type) const;
};

class HealthMonitor {
 public:
  explicit HealthMonitor(std::chrono::seconds interval) : interval_(interval) {}
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Reads at once and then every interval, for as long as the thread it
  // runs on (spawn it on the etcd connection). Keeps what it needs of the
  // monitor alive itself, so it may outlive it.
  boost::asio::awaitable<void> run(Client& client);

  // The last reading; null before the first has ended. Never waits.
  std::shared_ptr<const Health> latest() const { return state_->latest.load(); }

  // One reading: what `before` held, with what `status` and `alarms` say
  // (a failure keeps the last values and names the cause); logs each alarm
  // raised or cleared since `before`.
  static Health next(const Health& before, Result<MemberStatus> status,
                     Result<std::vector<Alarm>> alarms, std::chrono::system_clock::time_point now);

 private:
  struct State {
    SharedSlot<const Health> latest;
  };

  const std::chrono::seconds interval_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quaylock::etcd

#endif  // QUAYLOCK_ETCD_HEALTH_H_
