/*
 * Counts failed sign-ins under string keys and turns too many within the window into a timed ban.
 * A caller asks refusal() first and, after a zero answer, reports the outcome through failed() or
 * succeeded(). A failure goes through count(), which gets the key's record from touch() and the
 * length of a new ban from banLength(). The map of records and the list of keys by age point into
 * each other, so both change together under mu_. Log lines and calls to the share wait until the
 * lock is released.
 */
#include "throttle/signin_regulator.h"

#include <algorithm>
#include <utility>

#include "addr/ip.h"
#include "base/log.h"
#include "base/quote.h"

namespace quaylock::throttle {
namespace {

// Longer names share a count with the others of the same start; no real
// name comes near it, and a request body may hold a megabyte.
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxAddressBytes = 64;

std::string_view clip(std::string_view text, size_t bytes) { return text.substr(0, bytes); }

std::string userKey(std::string_view user) {
  std::string key = "user ";
  key.append(clip(user, kMaxNameBytes));
  return key;
}

std::string addressRecordKey(std::string_view client_ip) { return "addr " + addressKey(client_ip); }

std::string userLabel(std::string_view user) {
  return "user name " + quote(clip(user, kMaxNameBytes));
}

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

}  // namespace

std::string addressKey(std::string_view client_ip) {
  std::optional<addr::IP> ip = addr::parseIP(client_ip);
  if (!ip) return std::string(clip(client_ip, kMaxAddressBytes));
  if (ip->is4in6()) return addr::canonicalText(*ip);
  // An IPv4-mapped address has returned above, since its IPv4 part lies in the last four bytes and
  // would be wiped here. Of the others, 2001:db8::7 and 2001:db8::9 both become the network
  // 2001:db8::, so they share one key.
  std::fill(ip->bytes.begin() + 8, ip->bytes.end(), uint8_t{0});
  return addr::canonicalText(*ip) + "/64";
}

// The parameter log does not get in the way of log::line, because a name before :: is looked up
// among namespaces and types only.
SigninRegulator::SigninRegulator(Limits limits, Clock clock, LogSink log)
    : limits_(limits), clock_(std::move(clock)), log_(log ? std::move(log) : LogSink(&log::line)) {}

std::chrono::seconds SigninRegulator::refusal(const Attempt& attempt) {
  const std::string address = addressRecordKey(attempt.client_ip);
  const std::optional<std::string> user =
      attempt.user ? std::optional(userKey(*attempt.user)) : std::nullopt;
  TimePoint address_until{};
  TimePoint user_until{};
  const TimePoint now = clock_();
  {
    std::lock_guard lock(mu_);
    if (auto it = records_.find(address); it != records_.end()) {
      address_until = it->second.banned_until;
    }
    if (user) {
      if (auto it = records_.find(*user); it != records_.end()) {
        user_until = it->second.banned_until;
      }
    }
  }
  const TimePoint until = std::max(address_until, user_until);
  if (until <= now) return std::chrono::seconds(0);
  // A refusal changes the metrics but no record, so retrying during a ban does not lengthen it.
  countAttempt(attempt, Outcome::kRefused);
  // Rounded up because zero means not banned: 0.2 s left is reported as 1 s.
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);

  std::string line = std::string(attempt.kind) + " refused from " + std::string(attempt.client_ip);
  if (attempt.user) line += " as " + quote(clip(*attempt.user, kMaxNameBytes));
  line += ": ";
  line += address_until >= user_until ? "address" : "user name";
  line += " banned for another " + seconds(left);
  log_(line);
  return left;
}

void SigninRegulator::countAttempt(const Attempt& attempt, Outcome outcome) {
  const Method method = attempt.kind.starts_with("password") ? Method::kPassword
                        : attempt.kind.starts_with("token")  ? Method::kToken
                                                             : Method::kSelfService;
  // Three outcomes per method give slots 0 to 8: a refused token attempt is 1 * 3 + 2 = 5.
  // attempts() reads with the same formula, so the two must change together.
  attempts_.add(static_cast<size_t>(method) * 3 + static_cast<size_t>(outcome));
}

void SigninRegulator::failed(const Attempt& attempt) {
  countAttempt(attempt, Outcome::kFailed);
  const TimePoint now = clock_();
  std::string line = std::string(attempt.kind) + " failed from " + std::string(attempt.client_ip);
  if (attempt.user) line += " as " + quote(clip(*attempt.user, kMaxNameBytes));

  const std::string address_key = addressRecordKey(attempt.client_ip);
  const std::optional<std::string> user_key =
      attempt.user ? std::optional(userKey(*attempt.user)) : std::nullopt;
  std::optional<std::string> address_ban;
  std::optional<std::string> user_ban;
  {
    std::lock_guard lock(mu_);
    address_ban = count(address_key, "address " + addressKey(attempt.client_ip), now);
    if (user_key) user_ban = count(*user_key, userLabel(*attempt.user), now);
  }
  log_(line);
  if (address_ban) log_(*address_ban);
  if (user_ban) log_(*user_ban);
  if (share_ != nullptr) {
    share_->failed(address_key);
    if (user_key) share_->failed(*user_key);
  }
}

void SigninRegulator::succeeded(const Attempt& attempt) {
  countAttempt(attempt, Outcome::kSucceeded);
  const std::string key = addressRecordKey(attempt.client_ip);
  // The user name's record stays, so a success does not clear failures counted against that name
  // from other addresses.
  forget(key);
  if (share_ != nullptr) share_->succeeded(key);
}

void SigninRegulator::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  // The list entry has to go first: its iterator is stored in the record that is destroyed next.
  ages_.erase(it->second.age);
  records_.erase(it);
}

void SigninRegulator::sharedFailure(std::string_view record_key) {
  // Only the two kinds of key this class makes, each clipped as it does.
  std::string key;
  std::string label;
  if (record_key.starts_with("addr ")) {
    const std::string_view address = clip(record_key.substr(5), kMaxAddressBytes + 3);
    key = "addr " + std::string(address);
    label = "address " + std::string(address);
  } else if (record_key.starts_with("user ")) {
    const std::string_view user = clip(record_key.substr(5), kMaxNameBytes);
    key = userKey(user);
    label = userLabel(user);
  } else {
    return;
  }
  std::optional<std::string> ban;
  {
    std::lock_guard lock(mu_);
    ban = count(key, label, clock_());
  }
  if (ban) log_(*ban);
}

void SigninRegulator::sharedSuccess(std::string_view record_key) {
  if (!record_key.starts_with("addr ")) return;
  forget(std::string(record_key));
}

size_t SigninRegulator::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

SigninRegulator::Record& SigninRegulator::touch(const std::string& key) {
  auto [it, inserted] = records_.try_emplace(key);
  if (inserted) {
    // The list points at the key inside the map's node, which an unordered_map keeps in place when
    // it rehashes.
    it->second.age = ages_.insert(ages_.end(), &it->first);
    if (records_.size() > limits_.max_keys) {
      // The new key is at the back, so the front is the one that failed longest ago; its failures
      // and any running ban go with it.
      const std::string* oldest = ages_.front();
      ages_.pop_front();
      records_.erase(*oldest);
    }
  } else {
    ages_.splice(ages_.end(), ages_, it->second.age);
  }
  return it->second;
}

std::optional<std::string> SigninRegulator::count(const std::string& key, std::string_view label,
                                                  TimePoint now) {
  Record& record = touch(key);
  // An attempt let through just before the ban began: the ban stands as it is.
  if (record.banned_until > now) return std::nullopt;
  // With the defaults, a failure 60 minutes or more after the last ban ended starts the row again,
  // and the next ban is 5 minutes.
  if (record.bans > 0 && now - record.banned_until >= limits_.max_ban) record.bans = 0;
  // A failure exactly as old as the window is dropped: with 300 s, one from 0 s no longer counts
  // at 300 s.
  std::erase_if(record.failures, [&](TimePoint t) { return now - t >= limits_.window; });
  record.failures.push_back(now);
  if (record.failures.size() < static_cast<size_t>(limits_.max_failures)) return std::nullopt;

  const std::chrono::seconds length = banLength(record.bans);
  record.banned_until = now + length;
  ++record.bans;
  record.failures.clear();
  std::string line = "sign-in ban: " + std::string(label) + " for " + seconds(length) + " after " +
                     std::to_string(limits_.max_failures) + " failures within " +
                     seconds(limits_.window);
  if (record.bans > 1) line += " (ban " + std::to_string(record.bans) + " in a row)";
  return line;
}

std::chrono::seconds SigninRegulator::banLength(int earlier_bans) const {
  const std::chrono::seconds cap = std::max(limits_.max_ban, limits_.ban);
  std::chrono::seconds length = limits_.ban;
  // With the defaults, 0, 1, 2 and 3 earlier bans give 5, 10, 20 and 40 minutes; a fourth would
  // give 80 and is cut to 60. Stopping at the cap also keeps a long row of bans from overflowing
  // the length.
  for (int i = 0; i < earlier_bans && length < cap; ++i) length *= 2;
  return std::min(length, cap);
}

}  // namespace quaylock::throttle
