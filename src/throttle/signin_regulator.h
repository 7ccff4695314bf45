// Regulation of failed sign-ins: password and token sign-ins to the console
// and token checks of the public endpoint. Failures are counted per client
// address (an IPv6 client by its /64, which one subscriber usually holds
// whole) and, for password sign-ins, per user name. A key that fails too
// often within the window is banned; while it is, attempts are refused
// before any credential is looked at. Each ban that follows soon after the
// previous one lasts twice as long, up to a cap.
//
// Every failure and ban is logged as one line naming the address and the
// quoted user name; passwords and tokens never reach this class. Refusals
// are not told one by one, so that a banned client cannot flood the log
// and the audit trail: per banned key and kind of attempt, the first
// refusal of a ban is told at once, and the others are counted and told as
// one sum when the next is refused a minute or more after the last line,
// when the ban ends (see flushRefusals()) and before the key is forgotten.
// Lines go to a log capped per second, as every line a client can cause in
// any number (many addresses at once).
//
// An address in the administrators' list is never refused for its user
// name alone (nor counted against the name), so that failures elsewhere
// cannot lock the administrator out of the admin network; the address
// itself is still counted and banned.
//
// Several instances may share their failures: each failure and success
// counted here is told to a FailureShare, and what the others counted is
// taken in through sharedFailure() and sharedSuccess(), so that every
// instance bans the same keys. Counting here never waits for the others.
// A ban lifted here is told as a success of its key.
#ifndef QUAYLOCK_THROTTLE_SIGNIN_REGULATOR_H_
#define QUAYLOCK_THROTTLE_SIGNIN_REGULATOR_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/metrics.h"
#include "base/mutex.h"

namespace quaylock::throttle {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using LogSink = std::function<void(std::string_view)>;

struct Limits {
  // This many failures within `window` ban the key for `ban`.
  int max_failures = 5;
  std::chrono::seconds window{std::chrono::minutes(5)};
  std::chrono::seconds ban{std::chrono::minutes(5)};
  // Repeat bans double up to this, or up to `ban` when that is longer. A ban
  // is a repeat when it starts less than this long after the last one ended.
  std::chrono::seconds max_ban{std::chrono::hours(1)};
  // Keys tracked at most; the one that failed longest ago is dropped first.
  size_t max_keys = 100'000;
};

// One attempt at proving a credential.
struct Attempt {
  // What was tried, for the log: "password sign-in", "token sign-in", ...
  std::string_view kind;
  // The client address, as the console determines it.
  std::string_view client_ip;
  // The user name of a password sign-in; counted as a key of its own.
  std::optional<std::string_view> user;
  // The client address is in the administrators' list: the user name's
  // ban does not refuse it, and its failures do not count against the name.
  bool admin_address = false;
};

// Where failures are told so that other instances count them too. Both
// calls start their work and return at once. A record key is what
// failures are counted under ("addr 203.0.113.7", "user bob").
class FailureShare {
 public:
  virtual ~FailureShare() = default;
  virtual void failed(const std::string& record_key) = 0;
  // The key's failures and ban are to be forgotten: a sign-in succeeded
  // from the address, or an administrator lifted the key's ban.
  virtual void succeeded(const std::string& record_key) = 0;
};

class SigninRegulator {
 public:
  explicit SigninRegulator(Limits limits, Clock clock = &std::chrono::steady_clock::now,
                           LogSink log = nullptr);

  // What was tried, and how it ended.
  enum class Method : uint8_t { kPassword, kToken, kSelfService };
  enum class Outcome : uint8_t { kSucceeded, kFailed, kRefused };

  // Refused attempts as they are told, to the log and through the refusal
  // sink: the first of a ban, or the sum of those refused since the last.
  struct Refused {
    Method method;
    std::string client_ip;  // of the last attempt counted in
    uint64_t count = 1;     // the attempts told
    bool first = true;      // the ban's first refusal of this method
  };
  using RefusalSink = std::function<void(const Refused&)>;
  // How long refusals are counted before the next is told with their sum.
  static constexpr std::chrono::seconds kRefusalPeriod{60};

  // Zero when neither the attempt's address nor its user name is banned;
  // otherwise the longest time left of their bans in whole seconds, rounded
  // up, and the refusal is told or counted (see above).
  std::chrono::seconds refusal(const Attempt& attempt);

  // Counts a failed attempt against its address and its user name, logs
  // it, and bans each key that reached the limit within the window. A key
  // banned already (the attempt was let through just before) counts
  // nothing and is not told to the share: its ban is known there.
  void failed(const Attempt& attempt);

  // Forgets the failures and bans of the attempt's address.
  void succeeded(const Attempt& attempt);

  // Keys tracked now.
  size_t size() const;

  // A ban in force: of an address (the address or network its failures are
  // counted under, see addressKey()) or of a user name.
  enum class BanKind : uint8_t { kAddress, kUser };
  struct Ban {
    BanKind kind;
    std::string key;
    std::chrono::steady_clock::duration left;  // until it ends

    bool operator==(const Ban&) const = default;
  };
  // The bans in force, the soonest to end first, then addresses before
  // names, then by key.
  std::vector<Ban> bans() const;
  // Lifts the ban of an address (as bans() lists it, or any address of the
  // network counted) or of a user name and forgets the key's failures, so
  // that the next failure starts a new count; told to the share, so that
  // the other instances lift it too. The ban, or nullopt when no such ban
  // is in force (nothing is changed then).
  std::optional<Ban> lift(BanKind kind, std::string_view key);

  // Tells every failure and success from now on to `share` (null: none);
  // set before the regulator is used.
  void setShare(FailureShare* share) { share_ = share; }
  // Also told every refusal line (null: none); set before use.
  void setRefusalSink(RefusalSink sink) { refusal_sink_ = std::move(sink); }
  // Tells the sums of refusals whose ban has ended or whose period has
  // passed (with `all`, every sum: the service stops); the service calls it
  // every second or so.
  void flushRefusals(bool all = false);
  // A failure another instance counted against a record key: counted here
  // too (and logged when it starts a ban), but not told back.
  void sharedFailure(std::string_view record_key);
  // A success another instance saw, or a ban lifted there: its record key
  // is forgotten here too.
  void sharedSuccess(std::string_view record_key);

  // Attempts so far by what was tried and how it ended, for metrics.
  uint64_t attempts(Method method, Outcome outcome) const {
    return attempts_.value(static_cast<size_t>(method) * 3 + static_cast<size_t>(outcome));
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The refusals of one method under a key's ban.
  struct Refusals {
    TimePoint ban_until{};  // the ban whose first refusal was told (its end)
    TimePoint told_at{};    // the last line's time
    uint64_t untold = 0;    // refused since
    std::string kind;       // the last one's, and its address and user name
    std::string client_ip;
    std::optional<std::string> user;
  };
  // Made at the key's first refusal: most keys are never banned.
  using RefusalsByMethod = std::array<Refusals, 3>;
  struct Record {
    std::vector<TimePoint> failures;  // within the window, oldest first
    TimePoint banned_until{};         // the last ban's end
    int bans = 0;                     // bans in a row: each doubles the next
    std::list<const std::string*>::iterator age;
    std::unique_ptr<RefusalsByMethod> refusals;
  };
  // A line to log once mu_ is released, and the refusal it tells, if any.
  struct Told {
    std::string line;
    std::optional<Refused> refused;
  };
  using ToldLines = std::vector<Told>;

  // The key's record, created when missing and made the most recent; drops
  // the oldest key beyond the limit.
  Record& touch(const std::string& key, TimePoint now, ToldLines* told) REQUIRES(mu_);
  // A failure against one key, and the ban's line when it starts one;
  // false when the key is banned already and nothing was counted.
  bool count(const std::string& key, std::string_view label, TimePoint now, ToldLines* told)
      REQUIRES(mu_);
  std::chrono::seconds banLength(int earlier_bans) const;
  // Drops the key's record, telling its untold refusals first; with
  // `lifted`, they tell of a ban that has ended.
  void forget(const std::string& key, bool lifted = false) EXCLUDES(mu_);
  // forget() of a record found.
  void drop(std::unordered_map<std::string, Record>::iterator it, TimePoint now, bool lifted,
            ToldLines* told) REQUIRES(mu_);
  // A refusal under the ban of `key`; true when it is the first of the ban
  // for its method (then the caller tells it).
  bool countRefusal(const std::string& key, Record& record, const Attempt& attempt, Method method,
                    TimePoint now, ToldLines* told) REQUIRES(mu_);
  // The sum of one method's untold refusals; every method's.
  void tellSum(const std::string& key, Record& record, size_t method, TimePoint now,
               ToldLines* told) REQUIRES(mu_);
  void tellSums(const std::string& key, Record& record, TimePoint now, ToldLines* told)
      REQUIRES(mu_);
  // tellSums() for a key whose ban is over, when it is tracked.
  void tellEnded(const std::string& key, TimePoint now, ToldLines* told) REQUIRES(mu_);
  void emit(const ToldLines& told);

  const Limits limits_;
  const Clock clock_;
  const LogSink log_;
  FailureShare* share_ = nullptr;
  RefusalSink refusal_sink_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Record> records_ GUARDED_BY(mu_);
  // Keys, least recently failed first.
  std::list<const std::string*> ages_ GUARDED_BY(mu_);
  // Keys with refusals not yet told.
  std::set<std::string> untold_ GUARDED_BY(mu_);

  metrics::Counters<9> attempts_;

  void countAttempt(Method method, Outcome outcome);
};

// The key an address is counted under: an IPv4 (or IPv4-mapped) address as
// itself, an IPv6 address as its /64 network, other text as it is.
std::string addressKey(std::string_view client_ip);

}  // namespace quaylock::throttle

#endif  // QUAYLOCK_THROTTLE_SIGNIN_REGULATOR_H_
