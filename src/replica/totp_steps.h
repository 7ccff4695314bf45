// The TOTP steps used by every instance, shared through etcd so that a code
// taken on one is refused on all: a used step is kept as
//
//   totp/<account>/<step>
//
// (account names are of characters a key takes as they are), its value
// empty, under a lease that outlives the steps a code can still be taken
// from. A claim creates the key in one transaction that compares it, and
// the later steps of the drift window, to be absent.
//
// Thread safety: claim() may be awaited on any executor; its etcd calls run
// on the etcd thread.
#ifndef QUAYLOCK_REPLICA_TOTP_STEPS_H_
#define QUAYLOCK_REPLICA_TOTP_STEPS_H_

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "admin/signin.h"
#include "base/error.h"
#include "replica/channel.h"

namespace quaylock::replica {

class TotpSteps final : public admin::StepShare {
 public:
  // `channel` must outlive the work started here.
  explicit TotpSteps(Channel& channel);

  // admin::StepShare
  boost::asio::awaitable<Result<bool>> claim(std::string account, int64_t step) override;

 private:
  boost::asio::awaitable<Result<bool>> claimHere(std::string account, int64_t step);

  Channel& channel_;
  const std::string prefix_;  // of the steps' keys
};

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_TOTP_STEPS_H_
