// Adding one address to a rule: what the console and the self-service
// endpoint both do, without holding the store's writer while the network is
// asked.
//
// The address is validated first, and held to the bound of the one adding
// (a token may never open a rule to a large part of the internet). A span
// on the snapshot in force then finds the rule (the caller says how, and what
// refuses the add) and ends early when the address is listed already and
// its expiry is not to change, or when a token holder's entries would pass
// their total bound. The country check and the label lookup run
// next with no lock held, since either may wait on the geolocation service;
// a DNS name has neither (its addresses are checked when they are matched).
// The last span, a store update, tests again only that the rule exists,
// whether the address is listed and the total bound, and appends or renews:
// a switch or a token changed in the gap does not stop the add.
#ifndef QUAYLOCK_STORE_ADD_ENTRY_H_
#define QUAYLOCK_STORE_ADD_ENTRY_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addr/ip.h"
#include "base/error.h"
#include "base/time.h"
#include "dns/name.h"
#include "store/codec.h"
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
// Token holders: networks no broader than /16 (IPv4) or /48 (IPv6), as
// much as all their entries of a rule may cover together (below).
inline constexpr EntryBound kTokenHolderBound{16, 48};

// Whether a valid address or network text is within the bound. A network
// is judged in the family it matches: IPv4-mapped IPv6 with /96 or more,
// ::ffff:a.b.c.d/N, counts as IPv4 /(N-96).
Status withinBound(std::string_view ip, EntryBound bound);

// The entries token holders add to a rule (AllowEntry::addedByToken) are
// bounded in all, not only one by one, so that a token cannot open a rule
// in steps: together they cover at most one /16 of IPv4 and one /48 of IPv6
// (each family summed over the entries, overlaps counted twice), and they
// number at most the rule's selfServiceMax, or kTokenEntriesUncapped
// without one. A DNS name counts as one entry and no addresses: it stands
// for single addresses, and the count bounds the names and so their
// lookups. Administrators' entries, and entries from before the mark, are
// not counted.
inline constexpr int kTokenTotalV4Bits = 16;
inline constexpr int kTokenTotalV6Bits = 48;
inline constexpr int64_t kTokenEntriesUncapped = 256;

// The most entries token holders may keep on the rule.
int64_t tokenEntryLimit(const ProxyRule& rule);

// Whether the token holders' entries of `entries` are within the total
// bound with at most `most` of them; fails naming the bound passed.
Status withinTokenTotal(const AllowEntries& entries, int64_t most);

// A lifetime asked for in a request ("ttl": "8h"): 1s to 3650d; fails
// naming the text.
Result<std::chrono::seconds> requestedTTL(std::string_view text);

// `t` moved on by `d`.
inline Time later(Time t, std::chrono::seconds d) {
  t.seconds += d.count();
  return t;
}

// How an entry is added, besides its text.
struct EntryTerms {
  EntryBound bound = kAnyNetwork;
  // A DNS name may be added as well as an address or network.
  bool names = false;
  // The expiry asked for, as a lifetime from now or a time (at most one of
  // the two); none: the entry never expires. Given for an address listed
  // already, it replaces that entry's expiry: a time at once, a lifetime
  // once less than half of it remains (detail::renewalDue).
  std::chrono::seconds ttl{0};
  Time expires_at;
  // A token holder's own call: the entry is marked as self-service and
  // lives for the shorter of `ttl` and the rule's selfServiceTTL; a listed
  // entry's expiry only ever moves later (a permanent one stays so); and
  // when the rule's entries by token pass its selfServiceMax, the
  // self-service entries added longest ago make room.
  bool self_service = false;
  // A token session's add in the console: the entry is marked as added by
  // token. Either kind of token add is held to the total bound; a listed
  // entry is renewed whatever the bound says.
  bool by_token = false;

  bool byTokenHolder() const { return self_service || by_token; }
};

struct EntryAdd {
  enum class Outcome {
    kListed,          // the address is listed: added now, or it was already
    kRefused,         // not a valid address, beyond a bound, or `find` refused: `message`
    kCountryRefused,  // the country check refused it: `message`
    kRuleGone,        // the rule was removed while the checks ran
    kNotSaved,        // the change was refused or not written: `message`
  };
  Outcome outcome = Outcome::kRefused;
  std::string name;  // the rule's, once found
  std::string message;
  // kNotSaved: the store could not tell whether the change was made.
  bool outcome_unknown = false;
  bool added = false;  // kListed by this call, not listed before
  // kListed: the entry's expiry now (zero: never), and whether this call
  // moved it.
  Time expires_at;
  bool renewed = false;
  // Self-service entries removed to keep the rule within its cap.
  AllowEntries evicted;
};

namespace detail {

// The expiry an add gives, on the rule as the last span sees it.
inline Time expiryFor(const ProxyRule& rule, const EntryTerms& terms, Time now) {
  if (!terms.expires_at.isZero()) return terms.expires_at;
  std::chrono::seconds life = terms.ttl;
  if (terms.self_service) {
    const Result<std::chrono::seconds> rule_ttl = selfServiceTTL(rule.self_service_ttl);
    if (rule_ttl && rule_ttl->count() > 0 && (life.count() == 0 || *rule_ttl < life)) {
      life = *rule_ttl;
    }
  }
  return life.count() == 0 ? Time{} : later(now, life);
}

// Whether an add of an entry listed in `rule` may change its expiry: it
// asks for one, or it is a heartbeat on a rule that gives one.
inline bool renews(const ProxyRule& rule, const EntryTerms& terms) {
  return terms.ttl.count() > 0 || !terms.expires_at.isZero() ||
         (terms.self_service && !rule.self_service_ttl.empty());
}

// Whether an entry's expiry is to move to `expiry`, the one an add at `now`
// gives. A heartbeat never shortens a lifetime. An expiry given as a
// lifetime is renewed only once less than half of that lifetime remains:
// every renewal rewrites the stored policy, and clients that call every few
// minutes would otherwise write as often, filling a shared store's history.
// The entry then lives at least half the lifetime asked for.
bool renewalDue(const AllowEntry& entry, Time expiry, const EntryTerms& terms, Time now);

// Renews the entries with the text to `expiry` where renewalDue says so;
// answers whether any changed.
bool renew(AllowEntries* entries, std::string_view ip, Time expiry, const EntryTerms& terms,
           Time now);

// Whether renew() would change any of the entries with the text.
bool renewalDue(const AllowEntries& entries, std::string_view ip, Time expiry,
                const EntryTerms& terms, Time now);

// The expiry of the first entry with the text.
Time expiryOf(const AllowEntries& entries, std::string_view ip);

// Removes the self-service entries added longest ago, never the last entry
// (the one just added), until at most `most` entries by token remain or no
// self-service entry is left to remove; answers them.
AllowEntries evictOldest(AllowEntries* entries, int64_t most);

// The rule's entries with a token holder's new `entry` appended: a
// self-service entry makes room under the rule's selfServiceMax (the
// entries removed go to *evicted), and the result must be within the total
// bound, else nothing is answered but why.
Result<AllowEntries> withTokenEntry(const ProxyRule& rule, AllowEntry entry, AllowEntries* evicted);

}  // namespace detail

// Adds `ip` (the text to store; trimmed by the caller) to a rule, when it
// is within `terms.bound`.
//
// `find(const State&)` answers the name of the rule to add to, a rule of
// that state, or an error saying why the add cannot happen
// (Result<std::string>). `checks` is what may wait on the network;
// geo::EntryChecks is the service's:
//   checks.country(ip, countries) -> awaitable<Status>: whether the address
//     may join a rule allowing these countries (its normalised list);
//   checks.label(ip) -> awaitable<std::string>: the label stored with it.
template <class Find, class Checks>
boost::asio::awaitable<EntryAdd> addEntry(Store& store, std::string ip, EntryTerms terms, Find find,
                                          Checks& checks) {
  EntryAdd out;
  const bool is_name = terms.names && dns::isHostname(ip);
  if (!is_name) {
    if (Status valid = addr::validateIPCIDR(ip); !valid) {
      out.message = valid.error().message;
      co_return out;
    }
    if (Status within = withinBound(ip, terms.bound); !within) {
      out.message = within.error().message;
      co_return out;
    }
  }

  std::vector<std::string> countries;
  bool listed = false;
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
    listed = hasEntry(rule->rule().ips, ip);
    // Nothing to write: answered as it stands, without a store update.
    const Time now = store.now();
    if (listed && (!detail::renews(rule->rule(), terms) ||
                   !detail::renewalDue(rule->rule().ips, ip,
                                       detail::expiryFor(rule->rule(), terms, now), terms, now))) {
      out.outcome = EntryAdd::Outcome::kListed;
      out.expires_at = detail::expiryOf(rule->rule().ips, ip);
      co_return out;
    }
    // Refused before the network is asked; the last span tests again.
    if (!listed && terms.byTokenHolder()) {
      AllowEntries evicted;
      AllowEntry entry{.ip = ip, .self_service = terms.self_service, .by_token = terms.by_token};
      if (Result<AllowEntries> within =
              detail::withTokenEntry(rule->rule(), std::move(entry), &evicted);
          !within) {
        out.message = within.error().message;
        co_return out;
      }
    }
    countries = rule->countries();
  }

  // A listed address passed its checks when it was added.
  std::string label;
  if (!listed && !is_name) {
    if (Status allowed = co_await checks.country(ip, countries); !allowed) {
      out.outcome = EntryAdd::Outcome::kCountryRefused;
      out.message = allowed.error().message;
      co_return out;
    }
    label = co_await checks.label(ip);
  }
  const Time now = store.now();

  // May run more than once (see Store::update): copies, and every result
  // set each time.
  using Outcome = EntryAdd::Outcome;
  const StoreResult<Outcome> done = co_await commit(store, [&](Draft& draft) {
    out.added = false;
    out.renewed = false;
    out.evicted.clear();
    out.message.clear();
    const ProxyRule* rule = draft.find(out.name);
    if (rule == nullptr) return Outcome::kRuleGone;
    const Time expiry = detail::expiryFor(*rule, terms, now);
    if (hasEntry(rule->ips, ip)) {
      // The rule is copied into the draft only when an expiry is due to move.
      if (detail::renews(*rule, terms) && detail::renewalDue(rule->ips, ip, expiry, terms, now)) {
        out.renewed = detail::renew(&draft.edit(out.name)->ips, ip, expiry, terms, now);
      }
      out.expires_at = detail::expiryOf(draft.find(out.name)->ips, ip);
      return Outcome::kListed;
    }
    AllowEntry entry{ip, now, label, expiry, terms.self_service, terms.by_token};
    if (terms.byTokenHolder()) {
      Result<AllowEntries> within = detail::withTokenEntry(*rule, std::move(entry), &out.evicted);
      if (!within) {
        out.evicted.clear();
        out.message = within.error().message;
        return Outcome::kRefused;
      }
      draft.edit(out.name)->ips = std::move(*within);
    } else {
      draft.edit(out.name)->ips.push_back(std::move(entry));
    }
    out.added = true;
    out.expires_at = expiry;
    return Outcome::kListed;
  });
  if (!done) {
    out.added = false;
    out.renewed = false;
    out.evicted.clear();
    out.outcome = Outcome::kNotSaved;
    out.message = done.error().message;
    out.outcome_unknown = done.error().kind == StoreErrorKind::kUnknownOutcome;
  } else {
    out.outcome = *done;
  }
  co_return out;
}

// An address or network that never expires, within `bound`.
template <class Find, class Checks>
boost::asio::awaitable<EntryAdd> addEntry(Store& store, std::string ip, EntryBound bound, Find find,
                                          Checks& checks) {
  return addEntry(store, std::move(ip), EntryTerms{.bound = bound}, std::move(find), checks);
}

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_ADD_ENTRY_H_
