// The failed sign-ins counted by the sign-in regulation, shared through
// etcd by every instance: each failure counted here is kept as
//
//   signin/<SHA-256 of the counted key, hex>/<instance>-<n>
//
// its value the counted key ("addr 203.0.113.7" or "user bob"), and each
// success (of an address) or ban lifted (of an address or a name) as
// .../reset-<instance>-<n>, both with a lease of the regulation window. Every instance follows
// signin/ and tells its SigninRegulator what the others counted, so that the sign-in check stays a
// memory lookup; when etcd cannot be reached, failures are counted on this instance only.
//
// Thread safety: failed() and succeeded() may be called from any thread
// and return at once; what is followed reaches the regulator from the etcd
// thread.
#ifndef QUAYLOCK_REPLICA_SIGNIN_H_
#define QUAYLOCK_REPLICA_SIGNIN_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "etcd/types.h"
#include "replica/channel.h"
#include "throttle/signin_regulator.h"

namespace quaylock::replica {

class SigninCounters final : public throttle::FailureShare {
 public:
  // `channel` and `regulator` must outlive the work started here; `window`
  // is the regulation's.
  SigninCounters(Channel& channel, throttle::SigninRegulator& regulator,
                 std::chrono::seconds window);

  // Starts following the failures of the other instances.
  void start();

  // throttle::FailureShare
  void failed(const std::string& record_key) override;
  void succeeded(const std::string& record_key) override;

 private:
  boost::asio::awaitable<void> putFailure(std::string key, std::string record_key);
  void changed(const etcd::Event& event);

  Channel& channel_;
  throttle::SigninRegulator& regulator_;
  const std::chrono::seconds window_;
  const std::string prefix_;  // of the counters' keys
  WriteHealth health_{"sign-in counters", "failed sign-ins are counted on this instance only"};
};

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_SIGNIN_H_
