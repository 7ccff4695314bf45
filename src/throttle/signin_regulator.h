// Regulation of failed sign-ins: password and token sign-ins to the console
// and token checks of the public endpoint. Failures are counted per client
// address (an IPv6 client by its /64, which one subscriber usually holds
// whole) and, for password sign-ins, per user name. A key that fails too
// often within the window is banned; while it is, attempts are refused
// before any credential is looked at. Each ban that follows soon after the
// previous one lasts twice as long, up to a cap.
//
// Every failure, refusal and ban is logged as one line naming the address
// and the quoted user name; passwords and tokens never reach this class.
//
// Several instances may share their failures: each failure and success
// counted here is told to a FailureShare, and what the others counted is
// taken in through sharedFailure() and sharedSuccess(), so that every
// instance bans the same keys. Counting here never waits for the others.
#ifndef QUAYLOCK_THROTTLE_SIGNIN_REGULATOR_H_
#define QUAYLOCK_THROTTLE_SIGNIN_REGULATOR_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/metrics.h"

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
};

// Where failures are told so that other instances count them too. Both
// calls start their work and return at once. A record key is what
// failures are counted under ("addr 203.0.113.7", "user bob").
class FailureShare {
 public:
  virtual ~FailureShare() = default;
  virtual void failed(const std::string& record_key) = 0;
  virtual void succeeded(const std::string& record_key) = 0;
};

class SigninRegulator {
 public:
  explicit SigninRegulator(Limits limits, Clock clock = &std::chrono::steady_clock::now,
                           LogSink log = nullptr);

  // Zero when neither the attempt's address nor its user name is banned;
  // otherwise the longest time left of their bans in whole seconds, rounded
  // up, and the refusal is logged.
  std::chrono::seconds refusal(const Attempt& attempt);

  // Counts a failed attempt against its address and its user name, logs
  // it, and bans each key that reached the limit within the window.
  void failed(const Attempt& attempt);

  // Forgets the failures and bans of the attempt's address.
  void succeeded(const Attempt& attempt);

  // Keys tracked now.
  size_t size() const;

  // Tells every failure and success from now on to `share` (null: none);
  // set before the regulator is used.
  void setShare(FailureShare* share) { share_ = share; }
  // A failure another instance counted against a record key: counted here
  // too (and logged when it starts a ban), but not told back.
  void sharedFailure(std::string_view record_key);
  // A success another instance saw: its record key is forgotten here too.
  void sharedSuccess(std::string_view record_key);

  // Attempts so far by what was tried and how it ended, for metrics.
  enum class Method : uint8_t { kPassword, kToken, kSelfService };
  enum class Outcome : uint8_t { kSucceeded, kFailed, kRefused };
  uint64_t attempts(Method method, Outcome outcome) const {
    return attempts_.value(static_cast<size_t>(method) * 3 + static_cast<size_t>(outcome));
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Record {
    std::vector<TimePoint> failures;  // within the window, oldest first
    TimePoint banned_until{};         // the last ban's end
    int bans = 0;                     // bans in a row: each doubles the next
    std::list<const std::string*>::iterator age;
  };

  // The key's record, created when missing and made the most recent; drops
  // the oldest key beyond the limit. Called with mu_ held.
  Record& touch(const std::string& key);
  // A failure against one key; the ban's log line when it starts one.
  std::optional<std::string> count(const std::string& key, std::string_view label, TimePoint now);
  std::chrono::seconds banLength(int earlier_bans) const;
  void forget(const std::string& key);

  const Limits limits_;
  const Clock clock_;
  const LogSink log_;
  FailureShare* share_ = nullptr;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;  // guarded by mu_
  std::list<const std::string*> ages_;  // guarded by mu_; keys, least recently failed first
  metrics::Counters<9> attempts_;

  void countAttempt(const Attempt& attempt, Outcome outcome);
};

// The key an address is counted under: an IPv4 (or IPv4-mapped) address as
// itself, an IPv6 address as its /64 network, other text as it is.
std::string addressKey(std::string_view client_ip);

}  // namespace quaylock::throttle

#endif  // QUAYLOCK_THROTTLE_SIGNIN_REGULATOR_H_
