/*
 * Shares sign-in failures and successes between instances as short-lived etcd keys. Each outcome
 * is written under its own key with a lease of the counting window, and the other instances'
 * watches pass it to their regulators. The keys serve as messages: changed() acts on the put and
 * ignores the deletion.
 */
#include "replica/signin.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "admin/sessions.h"
#include "base/error.h"
#include "etcd/client.h"
#include "replica/follow.h"

namespace quaylock::replica {
namespace asio = boost::asio;

SigninCounters::SigninCounters(Channel& channel, throttle::SigninRegulator& regulator,
                               std::chrono::seconds window)
    : channel_(channel),
      regulator_(regulator),
      window_(window),
      prefix_(channel.prefix() + "signin/") {}

void SigninCounters::start() {
  // Failures counted before this instance started are not taken in: they
  // would need their times, and a ban they would have caused is the others'.
  follow(channel_, prefix_, nullptr, [this](const etcd::Event& e) { changed(e); });
}

// The instance and a new number make each key distinct, as in <hash>/a-7, so that failures at the
// same moment do not overwrite each other.
void SigninCounters::failed(const std::string& record_key) {
  const std::string key = prefix_ + admin::sessionKey(record_key) + "/" + channel_.instance() +
                          "-" + std::to_string(channel_.nextNumber());
  channel_.detach(health_, putFailure(key, record_key));
}

void SigninCounters::succeeded(const std::string& record_key) {
  const std::string key = prefix_ + admin::sessionKey(record_key) + "/reset-" +
                          channel_.instance() + "-" + std::to_string(channel_.nextNumber());
  channel_.detach(health_, putFailure(key, record_key));
}

// Serves both outcomes; only the key tells them apart. The value is the record key itself, which
// followers need because the key holds only what sessionKey() made of it. Without a lease nothing
// is written, so no entry can outlast its window.
asio::awaitable<void> SigninCounters::putFailure(std::string key, std::string record_key) {
  // Gone with the window it counts in.
  Result<etcd::Lease> granted = co_await channel_.client().leaseGrant(window_);
  if (!granted) {
    health_.report(Status(std::unexpected(granted.error())));
    co_return;
  }
  Result<int64_t> put = co_await channel_.client().put(key, record_key, granted->id);
  health_.report(put ? Status() : Status(std::unexpected(put.error())));
}

void SigninCounters::changed(const etcd::Event& event) {
  if (event.type != etcd::Event::Type::kPut) return;  // leases ending, nothing to undo
  std::optional<std::string_view> rest = under(event.kv.key, prefix_);
  if (!rest) return;
  const size_t slash = rest->find('/');
  if (slash == std::string_view::npos) return;
  std::string_view name = rest->substr(slash + 1);
  const bool reset = name.starts_with("reset-");
  // Drops the 6 characters of "reset-", so reset-a-7 becomes a-7 and the check for the own
  // instance works for both kinds.
  if (reset) name.remove_prefix(6);
  // The dash belongs to the match: without it, instance a would take a1-7 for its own and miss
  // that outcome.
  if (name.starts_with(channel_.instance() + "-")) return;  // counted here already
  if (reset) {
    regulator_.sharedSuccess(event.kv.value);
  } else {
    regulator_.sharedFailure(event.kv.value);
  }
}

}  // namespace quaylock::replica
