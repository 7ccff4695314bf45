#include "replica/totp_steps.h"

#include <chrono>
#include <utility>

#include "accounts/totp.h"
#include "base/offload.h"
#include "etcd/client.h"
#include "etcd/types.h"
#include "replica/sessions.h"

namespace quaylock::replica {
namespace asio = boost::asio;

namespace {

// A step's code is taken up to kTotpDrift steps after it: its key must
// outlast that, with a margin for the clocks of the instances.
constexpr std::chrono::seconds kStepLease{accounts::kTotpStepSeconds *
                                          (2 * accounts::kTotpDrift + 2)};

}  // namespace

TotpSteps::TotpSteps(Channel& channel) : channel_(channel), prefix_(channel.prefix() + "totp/") {}

asio::awaitable<Result<bool>> TotpSteps::claim(std::string account, int64_t step) {
  Result<bool> claimed = co_await awaitOn(channel_.executor(), claimHere(std::move(account), step));
  co_return claimed;
}

asio::awaitable<Result<bool>> TotpSteps::claimHere(std::string account, int64_t step) {
  etcd::Client& client = channel_.client();
  Result<etcd::Lease> lease = co_await client.leaseGrant(kStepLease, kSigninWait);
  if (!lease) co_return std::unexpected(lease.error());
  const std::string base = prefix_ + account + "/";
  etcd::Txn txn;
  // A later step used means this one's code is older than one taken.
  for (int64_t later = step; later <= step + 2 * accounts::kTotpDrift; ++later) {
    txn.compare.push_back(etcd::Compare::absent(base + std::to_string(later)));
  }
  txn.success.push_back(etcd::Op::put(base + std::to_string(step), "", lease->id));
  Result<etcd::TxnResult> done = co_await client.txn(std::move(txn));
  if (!done) co_return std::unexpected(done.error());
  co_return done->succeeded;
}

}  // namespace quaylock::replica
