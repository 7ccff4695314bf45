// Adding one address to a rule: what the console and the self-service
// endpoint both do, without holding the store's writer while the network is
// asked.
//
// The address is validated first, and held to the bound of the one adding
// (a token may never open a rule to a large part of the internet). A span
// on the policy in force then finds the rule (the caller says how, and what
// refuses the add) and ends early when the address is listed already. The
// country check and the label lookup run next with no lock held, since
// either may wait on the geolocation service. The last span, a store
// update, tests again only that the rule exists and the address is not yet
// listed, and appends: a switch or a token changed in the gap does not stop
// the add.
#ifndef QUAYLOCK_STORE_ADD_ENTRY_H_
#define QUAYLOCK_STORE_ADD_ENTRY_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addr/ip.h"
#include "base/error.h"
#include "base/time.h"
#include "store/commit.h"
#include "store/entries.h"
#include "store/store.h"

namespace quaylock::store {

// The broadest network an adder may list, as its shortest prefix per
// family; a single address is always within it.
struct EntryBound {
  int v4_bits = 0;
  int v6_bits = 0;
};

// Administrators may add any network.
inline constexpr EntryBound kAnyNetwork{0, 0};
// Token holders: networks no broader than /16 (IPv4) or /32 (IPv6).
inline constexpr EntryBound kTokenHolderBound{16, 32};

// Whether a valid address or network text is within the bound. A network
// is judged in the family it matches: IPv4-mapped IPv6 with /96 or more,
// ::ffff:a.b.c.d/N, counts as IPv4 /(N-96).
Status withinBound(std::string_view ip, EntryBound bound);

struct EntryAdd {
  enum class Outcome {
    kListed,          // the address is listed: added now, or it was already
    kRefused,         // not a valid address, beyond the bound, or `find` refused: `message`
    kCountryRefused,  // the country check refused it: `message`
    kRuleGone,        // the rule was removed while the checks ran
    kNotSaved,        // the change was refused or not written: `message`
  };
  Outcome outcome = Outcome::kRefused;
  std::string name;  // the rule's, once found
  std::string message;
  bool added = false;  // kListed by this call, not listed before
};

// Adds `ip` (the text to store; trimmed by the caller) to a rule, when it
// is within `bound`.
//
// `find(const Policy&)` answers the name of the rule to add to, a rule of
// that policy, or an error saying why the add cannot happen
// (Result<std::string>). `checks` is what may wait on the network;
// geo::EntryChecks is the service's:
//   checks.country(ip, countries) -> awaitable<Status>: whether the address
//     may join a rule allowing these countries (its normalised list);
//   checks.label(ip) -> awaitable<std::string>: the label stored with it.
template <class Find, class Checks>
boost::asio::awaitable<EntryAdd> addEntry(Store& store, std::string ip, EntryBound bound, Find find,
                                          Checks& checks) {
  EntryAdd out;
  if (Status valid = addr::validateIPCIDR(ip); !valid) {
    out.message = valid.error().message;
    co_return out;
  }
  if (Status within = withinBound(ip, bound); !within) {
    out.message = within.error().message;
    co_return out;
  }

  std::vector<std::string> countries;
  {
    const Snapshot policy = store.snapshot();
    Result<std::string> name = find(*policy);
    if (!name) {
      out.message = name.error().message;
      co_return out;
    }
    out.name = std::move(*name);
    const CompiledRule* rule = policy->find(out.name);
    if (rule == nullptr) {
      out.outcome = EntryAdd::Outcome::kRuleGone;
      co_return out;
    }
    if (hasEntry(rule->rule().ips, ip)) {
      out.outcome = EntryAdd::Outcome::kListed;
      co_return out;
    }
    countries = rule->countries();
  }

  if (Status allowed = co_await checks.country(ip, countries); !allowed) {
    out.outcome = EntryAdd::Outcome::kCountryRefused;
    out.message = allowed.error().message;
    co_return out;
  }
  const Time now = Time::now();
  std::string label = co_await checks.label(ip);

  // May run more than once (see Store::update): copies, and `added` set
  // each time.
  const Result<bool> present = co_await commit(store, [&](PolicyDraft& draft) {
    out.added = false;
    const ProxyRule* rule = draft.find(out.name);
    if (rule == nullptr) return false;
    if (!hasEntry(rule->ips, ip)) {
      draft.edit(out.name)->ips.push_back({ip, now, label});
      out.added = true;
    }
    return true;
  });
  if (!present) {
    out.added = false;
    out.outcome = EntryAdd::Outcome::kNotSaved;
    out.message = present.error().message;
  } else {
    out.outcome = *present ? EntryAdd::Outcome::kListed : EntryAdd::Outcome::kRuleGone;
  }
  co_return out;
}

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_ADD_ENTRY_H_
