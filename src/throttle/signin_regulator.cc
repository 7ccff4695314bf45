/*
 * Bans an address or a user name from signing in after repeated failures, each further ban twice
 * as long up to a cap. refusal() answers whether an attempt may go on, and failed() or succeeded()
 * then takes in how it went; with share_ set, counted failures and cleared records are passed on,
 * and sharedFailure() and sharedSuccess() take in the same from elsewhere. Everything is kept in
 * one map under mu_, with ages_ ordering its keys by last failure and untold_ naming those that
 * may have refusals not yet logged. Log lines are gathered under the lock and sent by emit() after
 * it is released.
 */
#include "throttle/signin_regulator.h"

#include <algorithm>
#include <tuple>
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

// Both record prefixes, "user " and "addr ", are five characters long, and the code that takes a
// key apart relies on it with substr(5). The prefix also keeps a user named like an address from
// sharing that address's record.
std::string userKey(std::string_view user) {
  std::string key = "user ";
  key.append(clip(user, kMaxNameBytes));
  return key;
}

std::string addressRecordKey(std::string_view client_ip) { return "addr " + addressKey(client_ip); }

// The record key of an address or network as a key lists it (bans(), or
// another instance's record key without its "addr "), clipped to what
// addressKey() can make.
std::string listedAddressKey(std::string_view listed) {
  return "addr " + std::string(clip(listed, kMaxAddressBytes + 3));
}

// The user name's record key when the attempt counts against the name.
std::optional<std::string> countedUserKey(const Attempt& attempt) {
  // An attempt from an admin address is held against its address alone: its failures add nothing
  // to the name, and a ban on the name does not stop it.
  if (!attempt.user || attempt.admin_address) return std::nullopt;
  return userKey(*attempt.user);
}

std::string userLabel(std::string_view user) {
  return "user name " + quote(clip(user, kMaxNameBytes));
}

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// Lines a second at most, when no log was given: beyond it a flood from
// many addresses at once is counted in one line.
constexpr int kLinesPerSecond = 20;

void cappedLine(std::string_view text) {
  // The static limiter is shared by every regulator that was given no log, so the cap holds for
  // all of them together.
  static log::CappedLines lines("sign-in", kLinesPerSecond);
  lines.line([text] { return std::string(text); });
}

// Goes by the start of the kind, so a longer kind beginning with "password" or "token" falls under
// the same method. Whatever matches neither counts as self-service.
SigninRegulator::Method methodOf(std::string_view kind) {
  return kind.starts_with("password") ? SigninRegulator::Method::kPassword
         : kind.starts_with("token")  ? SigninRegulator::Method::kToken
                                      : SigninRegulator::Method::kSelfService;
}

// What a record key stands for in a line: "address 203.0.113.7" or
// `user name "bob"`.
std::string labelOf(std::string_view key) {
  if (key.starts_with("user ")) return userLabel(key.substr(5));
  return "address " + std::string(key.substr(5));
}

}  // namespace

// An IPv4 address is counted by itself, an IPv6 one by its /64 network, since one client commonly
// has a whole /64 to pick addresses from: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64". Text
// that does not parse is its own key, cut to kMaxAddressBytes.
std::string addressKey(std::string_view client_ip) {
  std::optional<addr::IP> ip = addr::parseIP(client_ip);
  if (!ip) return std::string(clip(client_ip, kMaxAddressBytes));
  if (ip->is4in6()) return addr::canonicalText(*ip);
  std::fill(ip->bytes.begin() + 8, ip->bytes.end(), uint8_t{0});
  return addr::canonicalText(*ip) + "/64";
}

SigninRegulator::SigninRegulator(Limits limits, Clock clock, LogSink log)
    : limits_(limits),
      clock_(std::move(clock)),
      log_(log ? std::move(log) : LogSink(&cappedLine)) {}

// Answers zero when the attempt may go on, else the whole seconds left of the ban. With both
// address and name banned, the ban that ends later decides, and the refusal is noted on that
// record alone. No failure is counted here, so trying again during a ban does not lengthen it.
std::chrono::seconds SigninRegulator::refusal(const Attempt& attempt) {
  const std::string address = addressRecordKey(attempt.client_ip);
  const std::optional<std::string> user = countedUserKey(attempt);
  const Method method = methodOf(attempt.kind);
  const TimePoint now = clock_();
  std::chrono::seconds left{0};
  ToldLines told;
  {
    base::MutexLock lock(mu_);
    auto address_it = records_.find(address);
    auto user_it = user ? records_.find(*user) : records_.end();
    Record* address_record = address_it != records_.end() ? &address_it->second : nullptr;
    Record* user_record = user_it != records_.end() ? &user_it->second : nullptr;
    // A missing record stands as the clock's epoch, which compares as a ban long over and so needs
    // no case of its own.
    const TimePoint address_until = address_record ? address_record->banned_until : TimePoint{};
    const TimePoint user_until = user_record ? user_record->banned_until : TimePoint{};
    const TimePoint until = std::max(address_until, user_until);
    if (until <= now) {
      // Back after a ban: what was refused during it is told first.
      if (address_record) tellSums(address, *address_record, now, &told);
      if (user_record) tellSums(*user, *user_record, now, &told);
    } else {
      // Rounded up so that a running ban never comes out as zero, which would read as let through:
      // 0.2 s left answers 1 s.
      left = std::chrono::ceil<std::chrono::seconds>(until - now);
      // On a tie the address is named. When this is false, user_until is the later of the two,
      // which takes a user record, so the dereferences of user and user_record below hold.
      const bool by_address = address_until >= user_until;
      const std::string& key = by_address ? address : *user;
      Record& record = by_address ? *address_record : *user_record;
      if (countRefusal(key, record, attempt, method, now, &told)) {
        std::string line =
            std::string(attempt.kind) + " refused from " + std::string(attempt.client_ip);
        if (attempt.user) line += " as " + quote(clip(*attempt.user, kMaxNameBytes));
        line += ": ";
        line += by_address ? "address" : "user name";
        line += " banned for another " + seconds(left);
        told.push_back({std::move(line),
                        Refused{.method = method, .client_ip = std::string(attempt.client_ip)}});
      }
    }
  }
  emit(told);
  if (left.count() > 0) countAttempt(method, Outcome::kRefused);
  return left;
}

void SigninRegulator::countAttempt(Method method, Outcome outcome) {
  // Each method has three neighbouring counters, one per outcome. A fourth Outcome would run into
  // the next method's counters unless the factor grew with it.
  attempts_.add(static_cast<size_t>(method) * 3 + static_cast<size_t>(outcome));
}

void SigninRegulator::failed(const Attempt& attempt) {
  countAttempt(methodOf(attempt.kind), Outcome::kFailed);
  const TimePoint now = clock_();
  std::string line = std::string(attempt.kind) + " failed from " + std::string(attempt.client_ip);
  if (attempt.user) line += " as " + quote(clip(*attempt.user, kMaxNameBytes));

  const std::string address_key = addressRecordKey(attempt.client_ip);
  const std::optional<std::string> user_key = countedUserKey(attempt);
  bool address_counted = false;
  bool user_counted = false;
  ToldLines told;
  {
    base::MutexLock lock(mu_);
    // The order sets how the log reads: what was refused during a ban now over, then this failure,
    // then any ban that count() starts because of it.
    tellEnded(address_key, now, &told);
    if (user_key) tellEnded(*user_key, now, &told);
    told.push_back({std::move(line), std::nullopt});
    address_counted = count(address_key, "address " + addressKey(attempt.client_ip), now, &told);
    if (user_key) user_counted = count(*user_key, userLabel(*attempt.user), now, &told);
  }
  emit(told);
  if (share_ != nullptr) {
    // Only failures that were counted here are passed on; one that arrived while its key was
    // already banned is not. The calls come after mu_ is released.
    if (address_counted) share_->failed(address_key);
    if (user_counted) share_->failed(*user_key);
  }
}

// Drops the address's record whole, with its failures and its tally of earlier bans. The name's
// record stays, so a success does not wipe out failures that others ran up against that name.
// share_ is told even when there was no record here.
void SigninRegulator::succeeded(const Attempt& attempt) {
  countAttempt(methodOf(attempt.kind), Outcome::kSucceeded);
  const std::string key = addressRecordKey(attempt.client_ip);
  forget(key);
  if (share_ != nullptr) share_->succeeded(key);
}

void SigninRegulator::forget(const std::string& key, bool lifted) {
  ToldLines told;
  {
    base::MutexLock lock(mu_);
    auto it = records_.find(key);
    if (it == records_.end()) return;
    drop(it, clock_(), lifted, &told);
  }
  emit(told);
}

// Removes a record from both containers, telling its untold refusals first. The caller holds mu_,
// and the iterator is spent afterwards.
void SigninRegulator::drop(std::unordered_map<std::string, Record>::iterator it, TimePoint now,
                           bool lifted, ToldLines* told) {
  Record& record = it->second;
  if (lifted && record.refusals) {
    // Ends the ban in the refusals' own copies too, so that tellSum() writes that it has ended
    // rather than how long it would still have run.
    for (Refusals& r : *record.refusals) r.ban_until = std::min(r.ban_until, now);
  }
  tellSums(it->first, record, now, told);
  // The list node goes first: its iterator is stored in the record, and it points at the key
  // inside the map entry, so both are gone once the entry is erased.
  ages_.erase(record.age);
  records_.erase(it);
}

std::vector<SigninRegulator::Ban> SigninRegulator::bans() const {
  std::vector<Ban> out;
  {
    base::MutexLock lock(mu_);
    const TimePoint now = clock_();
    for (const auto& [key, record] : records_) {
      if (record.banned_until <= now) continue;
      out.push_back({.kind = key.starts_with("user ") ? BanKind::kUser : BanKind::kAddress,
                     .key = key.substr(5),
                     .left = record.banned_until - now});
    }
  }
  // The ban that ends soonest comes first; kind and key settle ties, so the order does not depend
  // on the map's.
  std::ranges::sort(out, [](const Ban& a, const Ban& b) {
    return std::tie(a.left, a.kind, a.key) < std::tie(b.left, b.kind, b.key);
  });
  return out;
}

// Answers the ban it ended, or nothing when none is running under that key. The whole record goes,
// so a later ban starts again at the shortest length.
std::optional<SigninRegulator::Ban> SigninRegulator::lift(BanKind kind, std::string_view key) {
  // An address ban is found by the key it is listed under or by any address
  // of the network counted.
  std::vector<std::string> candidates;
  if (kind == BanKind::kUser) {
    candidates.push_back(userKey(key));
  } else {
    // For a listed "2001:db8::/64" the first candidate matches as it stands; for 2001:db8::5 the
    // second one does, once addressKey() has reduced it to that network.
    candidates.push_back(listedAddressKey(key));
    candidates.push_back(addressRecordKey(key));
  }
  std::optional<Ban> lifted;
  std::string record_key;
  ToldLines told;
  {
    base::MutexLock lock(mu_);
    const TimePoint now = clock_();
    for (std::string& candidate : candidates) {
      auto it = records_.find(candidate);
      // A record whose ban has run out is passed over and left as it is, since its failures and
      // earlier bans still count.
      if (it == records_.end() || it->second.banned_until <= now) continue;
      lifted = Ban{.kind = kind, .key = candidate.substr(5), .left = it->second.banned_until - now};
      drop(it, now, /*lifted=*/true, &told);
      record_key = std::move(candidate);
      break;
    }
  }
  emit(told);
  if (lifted && share_ != nullptr) share_->succeeded(record_key);
  return lifted;
}

// Counts a failure reported from elsewhere as if it had happened here, so it can start a ban. It
// adds nothing to the attempt counters and does not go back to share_, which would send it round
// again.
void SigninRegulator::sharedFailure(std::string_view record_key) {
  // Only the two kinds of key this class makes, each clipped as it does.
  std::string key;
  std::string label;
  if (record_key.starts_with("addr ")) {
    key = listedAddressKey(record_key.substr(5));
    label = labelOf(key);
  } else if (record_key.starts_with("user ")) {
    const std::string_view user = clip(record_key.substr(5), kMaxNameBytes);
    key = userKey(user);
    label = userLabel(user);
  } else {
    return;
  }
  ToldLines told;
  {
    base::MutexLock lock(mu_);
    const TimePoint now = clock_();
    tellEnded(key, now, &told);
    count(key, label, now, &told);
  }
  emit(told);
}

void SigninRegulator::sharedSuccess(std::string_view record_key) {
  if (record_key.starts_with("addr ")) {
    forget(std::string(record_key));
  } else if (record_key.starts_with("user ")) {
    // Only a lift clears a name: a success clears its address alone.
    forget(userKey(record_key.substr(5)), /*lifted=*/true);
  }
}

size_t SigninRegulator::size() const {
  base::MutexLock lock(mu_);
  return records_.size();
}

// Finds or makes the key's record and marks it as the latest used. The map's nodes stay put when
// it grows, which is why ages_ can hold pointers to their keys and the reference returned stays
// good.
SigninRegulator::Record& SigninRegulator::touch(const std::string& key, TimePoint now,
                                                ToldLines* told) {
  auto [it, inserted] = records_.try_emplace(key);
  if (inserted) {
    it->second.age = ages_.insert(ages_.end(), &it->first);
    // The new key stands at the back, so with max_keys of at least 1 the one removed at the front
    // is another. Its refusals are told before the erase because oldest points into the entry
    // being erased.
    if (records_.size() > limits_.max_keys) {
      const std::string* oldest = ages_.front();
      ages_.pop_front();
      auto gone = records_.find(*oldest);
      tellSums(*oldest, gone->second, now, told);
      records_.erase(gone);
    }
  } else {
    // splice() moves the node without invalidating its iterator, so the stored age needs no
    // update.
    ages_.splice(ages_.end(), ages_, it->second.age);
  }
  return it->second;
}

// Counts one failure and starts a ban when it is the last one allowed. Answers false only when a
// ban was already running and nothing was counted, which failed() uses to decide what to share.
bool SigninRegulator::count(const std::string& key, std::string_view label, TimePoint now,
                            ToldLines* told) {
  Record& record = touch(key, now, told);
  // An attempt let through just before the ban began: the ban stands as it is.
  if (record.banned_until > now) return false;
  // The tally of earlier bans lapses once max_ban has passed since the last one ended. With a
  // max_ban of one hour and a ban over at 12:00, a failure at 12:59 still leads towards a longer
  // ban, and one at 13:00 starts afresh.
  if (record.bans > 0 && now - record.banned_until >= limits_.max_ban) record.bans = 0;
  // A failure exactly one window old no longer counts.
  std::erase_if(record.failures, [&](TimePoint t) { return now - t >= limits_.window; });
  record.failures.push_back(now);
  if (record.failures.size() < static_cast<size_t>(limits_.max_failures)) return true;

  const std::chrono::seconds length = banLength(record.bans);
  record.banned_until = now + length;
  ++record.bans;
  // Emptied so that it takes max_failures new ones after the ban to start the next; what carries
  // over is record.bans, which sets its length.
  record.failures.clear();
  std::string line = "sign-in ban: " + std::string(label) + " for " + seconds(length) + " after " +
                     std::to_string(limits_.max_failures) + " failures within " +
                     seconds(limits_.window);
  if (record.bans > 1) line += " (ban " + std::to_string(record.bans) + " in a row)";
  told->push_back({std::move(line), std::nullopt});
  return true;
}

// Answers true for the first refusal of a method during a ban, which the caller logs in full.
// Later ones are only tallied and told as a sum every kRefusalPeriod at most while the ban runs,
// so a client that keeps trying cannot fill the log.
bool SigninRegulator::countRefusal(const std::string& key, Record& record, const Attempt& attempt,
                                   Method method, TimePoint now, ToldLines* told) {
  if (!record.refusals) record.refusals = std::make_unique<RefusalsByMethod>();
  const size_t m = static_cast<size_t>(method);
  Refusals& r = (*record.refusals)[m];
  // A ban is recognised by its end time: a differing one means these tallies belong to an earlier
  // ban. Their sum must be told before the fields below are overwritten, as it names the last
  // attempt of that ban.
  const bool first = r.ban_until != record.banned_until;
  // Left untold from an earlier ban: told before this one's.
  if (first) tellSum(key, record, m, now, told);
  r.kind.assign(attempt.kind);
  r.client_ip.assign(clip(attempt.client_ip, kMaxAddressBytes));
  if (attempt.user) {
    r.user.emplace(clip(*attempt.user, kMaxNameBytes));
  } else {
    r.user.reset();
  }
  if (first) {
    r.ban_until = record.banned_until;
    r.told_at = now;
    return true;
  }
  // The first refusal is not in this tally. If two more follow, the second of them once the period
  // is over, the line says "refused 2 more times".
  ++r.untold;
  if (now - r.told_at >= kRefusalPeriod) {
    tellSum(key, record, m, now, told);
  } else if (r.untold == 1) {
    // Entered when the tally leaves zero, so that flushRefusals() can tell the sum even if no
    // further attempt comes.
    untold_.insert(key);
  }
  return false;
}

void SigninRegulator::tellSum(const std::string& key, Record& record, size_t method, TimePoint now,
                              ToldLines* told) {
  Refusals& r = (*record.refusals)[method];
  if (r.untold == 0) return;
  std::string line = r.kind + " refused " + std::to_string(r.untold) +
                     (r.untold == 1 ? " more time" : " more times") + ", the last from " +
                     r.client_ip;
  if (r.user) line += " as " + quote(*r.user);
  line += ": ";
  // Goes by the ban these refusals met, not by the record's present one, so a sum left from an
  // earlier ban is told as ended even if a new ban has begun.
  if (r.ban_until > now) {
    line += labelOf(key) + " banned for another " +
            seconds(std::chrono::ceil<std::chrono::seconds>(r.ban_until - now));
  } else {
    line += "the ban of " + labelOf(key) + " has ended";
  }
  told->push_back({std::move(line), Refused{.method = static_cast<Method>(method),
                                            .client_ip = r.client_ip,
                                            .count = r.untold,
                                            .first = false}});
  r.untold = 0;
  // The next period runs from this line, not from the first refusal.
  r.told_at = now;
}

void SigninRegulator::tellSums(const std::string& key, Record& record, TimePoint now,
                               ToldLines* told) {
  if (!record.refusals) return;
  bool any = false;
  for (size_t m = 0; m < record.refusals->size(); ++m) {
    if ((*record.refusals)[m].untold == 0) continue;
    tellSum(key, record, m, now, told);
    any = true;
  }
  if (any) untold_.erase(key);
}

void SigninRegulator::tellEnded(const std::string& key, TimePoint now, ToldLines* told) {
  auto it = records_.find(key);
  if (it != records_.end() && it->second.banned_until <= now) tellSums(key, it->second, now, told);
}

// Tells the sums that no further attempt has brought out: those whose ban is over or whose period
// has passed, or every one with `all`. The rest wait for a later call.
void SigninRegulator::flushRefusals(bool all) {
  ToldLines told;
  {
    base::MutexLock lock(mu_);
    const TimePoint now = clock_();
    for (auto key = untold_.begin(); key != untold_.end();) {
      bool waiting = false;
      if (auto it = records_.find(*key); it != records_.end() && it->second.refusals) {
        for (size_t m = 0; m < it->second.refusals->size(); ++m) {
          const Refusals& r = (*it->second.refusals)[m];
          if (r.untold == 0) continue;
          if (all || r.ban_until <= now || now - r.told_at >= kRefusalPeriod) {
            // Uses tellSum() and not tellSums(), which would erase the key from untold_ while this
            // loop's iterator stands on it.
            tellSum(*key, it->second, m, now, &told);
          } else {
            waiting = true;
          }
        }
      }
      // A key stays while one of its methods still waits, even if another was told. One whose
      // record is gone is dropped.
      key = waiting ? std::next(key) : untold_.erase(key);
    }
  }
  emit(told);
}

// To be called without mu_, so that a slow log or sink does not hold up other sign-ins. Only lines
// about refusals carry the data for refusal_sink_, which may be unset.
void SigninRegulator::emit(const ToldLines& told) {
  for (const Told& t : told) {
    log_(t.line);
    if (t.refused && refusal_sink_) refusal_sink_(*t.refused);
  }
}

// With a ban of 60 s and a max_ban of 300 s, successive bans last 60, 120, 240 and then 300 s. The
// loop stops once the cap is reached, so a long tally cannot overflow the length. A max_ban
// shorter than ban is ignored in favour of ban.
std::chrono::seconds SigninRegulator::banLength(int earlier_bans) const {
  const std::chrono::seconds cap = std::max(limits_.max_ban, limits_.ban);
  std::chrono::seconds length = limits_.ban;
  for (int i = 0; i < earlier_bans && length < cap; ++i) length *= 2;
  return std::min(length, cap);
}

}  // namespace quaylock::throttle
