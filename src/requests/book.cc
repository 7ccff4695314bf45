/*
 * Keeps the pending requests in one deque, oldest first, and the recent ask times of each address
 * in a map, both under one mutex. Public methods take the lock, and those given a time run
 * expire() before they look at anything, so no timer is needed. ask() takes in local requests and
 * adopt() and adoptAll() those of other instances; both ways count asks through countAsk(). The
 * sharing hooks run only after ask() has let go of the lock.
 */
#include "requests/book.h"

#include <algorithm>

#include "base/random.h"
#include "base/utf8.h"
#include "throttle/signin_regulator.h"

namespace quaylock::requests {
namespace {

constexpr int64_t kHour = 3600;

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7f && rune <= 0x9f); }

}  // namespace

// Length is counted in code points, not bytes: 200 two-byte letters take 400 bytes and pass. ask()
// does not repeat these checks.
Result<std::string> cleanNote(std::string_view note) {
  if (!utf8::isValid(note)) return fail("note: not UTF-8 text");
  const std::string_view trimmed = utf8::trimSpace(note);
  size_t runes = 0;
  for (size_t at = 0; at < trimmed.size();) {
    const utf8::Rune rune = utf8::decode(trimmed, at);
    if (isControl(rune.value)) return fail("note: control characters are not allowed");
    at += rune.size;
    ++runes;
  }
  if (runes > kNoteMost) return fail("note: at most 200 characters");
  return std::string(trimmed);
}

// Both deques are in time order, so looking at the front is enough. An ask at second 1000 stops
// counting at 4600.
void Book::expire(Time now) {
  while (!pending_.empty() &&
         now.seconds - pending_.front().time.seconds >= kRequestLifetime.count()) {
    pending_.pop_front();
  }
  for (auto it = asks_.begin(); it != asks_.end();) {
    std::deque<int64_t>& times = it->second;
    while (!times.empty() && now.seconds - times.front() >= kHour) times.pop_front();
    // An address with no asks left is erased, which frees its place under kAskersMost.
    it = times.empty() ? asks_.erase(it) : std::next(it);
  }
}

Book::AskResult Book::ask(std::string proxy, std::string address, std::string note, Time now) {
  AskResult out;
  {
    base::MutexLock lock(mutex_);
    out = askHere(std::move(proxy), std::move(address), std::move(note), now);
  }
  if (out.outcome == Asked::kCreated) {
    // The drop is told before the new request, and with the lock released, so a hook may call back
    // into the Book.
    if (out.dropped && sharing.dropped) sharing.dropped(*out.dropped);
    if (sharing.made) sharing.made(out.request);
  }
  return out;
}

Book::AskResult Book::askHere(std::string proxy, std::string address, std::string note, Time now) {
  AskResult out;
  std::optional<std::string> id = randomHex(8);
  expire(now);
  for (const PendingRequest& p : pending_) {
    // Looked for before countAsk(), so that asking again uses up none of the address's asks.
    if (p.proxy == proxy && p.address == address) {
      out.outcome = Asked::kAlreadyAsked;
      return out;
    }
  }
  // `out` still says kTooMany here. The id is tested first: when none could be made, no ask is
  // counted.
  if (!id || !countAsk(address, now.seconds)) return out;
  // The rule's oldest pending request makes room.
  const auto of_rule = [&](const PendingRequest& p) { return p.proxy == proxy; };
  // One leaves for each one that comes: a rule at 50 stays at 50, and one that adopt() brought to
  // 70 stays at 70.
  if (static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), of_rule)) >=
      kPendingPerRule) {
    const auto oldest = std::find_if(pending_.begin(), pending_.end(), of_rule);
    out.dropped = std::move(*oldest);
    pending_.erase(oldest);
    ++dropped_;
  }
  out.outcome = Asked::kCreated;
  // `proxy` is moved only now because of_rule refers to it above.
  out.request = {std::move(*id), std::move(proxy), std::move(address), std::move(note), now};
  pending_.push_back(out.request);
  return out;
}

bool Book::countAsk(const std::string& address, int64_t seconds) {
  const std::string key = throttle::addressKey(address);
  auto asked = asks_.find(key);
  if (asked == asks_.end()) {
    // A full map turns away new addresses only; those already in it go on up to their own limit.
    if (asks_.size() >= kAskersMost) return false;
    asked = asks_.emplace(key, std::deque<int64_t>{}).first;
  }
  if (asked->second.size() >= kAsksPerHour) return false;
  // Kept in order: what expire() takes off comes first.
  std::deque<int64_t>& times = asked->second;
  // An adopted ask may be older than those held: 200 added to {100, 300} goes between them.
  times.insert(std::upper_bound(times.begin(), times.end(), seconds), seconds);
  return true;
}

void Book::adoptHere(PendingRequest request, Time now) {
  for (PendingRequest& p : pending_) {
    // Already known, such as this instance's own request heard back: only the revision is taken,
    // and no second ask is counted.
    if (p.id == request.id) {
      p.revision = request.revision;
      return;
    }
  }
  if (now.seconds - request.time.seconds >= kRequestLifetime.count()) return;
  const auto of_rule = [&](const PendingRequest& p) { return p.proxy == request.proxy; };
  if (static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), of_rule)) >=
      2 * kPendingPerRule) {
    return;
  }
  // Asked at another instance: counted here too, when within the hour.
  if (now.seconds - request.time.seconds < kHour) {
    // The answer is ignored, since the request was already accepted elsewhere. The request's own
    // time is used, so the ask ages from when it was made.
    countAsk(request.address, request.time.seconds);
  }
  const auto after = std::upper_bound(
      pending_.begin(), pending_.end(), request.time.seconds,
      [](int64_t seconds, const PendingRequest& p) { return seconds < p.time.seconds; });
  pending_.insert(after, std::move(request));
}

void Book::adopt(PendingRequest request, Time now) {
  base::MutexLock lock(mutex_);
  expire(now);
  adoptHere(std::move(request), now);
}

void Book::adoptAll(std::vector<PendingRequest> all, Time now) {
  base::MutexLock lock(mutex_);
  expire(now);
  // Done before adopting, so that requests which are gone take no room under the cap.
  std::erase_if(pending_, [&](const PendingRequest& p) {
    return std::none_of(all.begin(), all.end(),
                        [&](const PendingRequest& a) { return a.id == p.id; });
  });
  for (PendingRequest& request : all) adoptHere(std::move(request), now);
}

std::vector<PendingRequest> Book::pending(Time now) {
  base::MutexLock lock(mutex_);
  expire(now);
  return {pending_.begin(), pending_.end()};
}

std::optional<PendingRequest> Book::find(std::string_view id, Time now) {
  base::MutexLock lock(mutex_);
  expire(now);
  for (const PendingRequest& p : pending_) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

// Takes no time and so does not expire: a request past its day but not yet swept still counts as
// pending. Of two callers removing the same id, one gets true. Its ask stays counted.
bool Book::remove(std::string_view id) {
  base::MutexLock lock(mutex_);
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const PendingRequest& p) { return p.id == id; });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

// Counts the drops made in askHere() only, not expired requests or those adoptHere() turned away.
uint64_t Book::dropped() const {
  base::MutexLock lock(mutex_);
  return dropped_;
}

}  // namespace quaylock::requests
