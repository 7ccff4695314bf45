// Pending access requests: what refused visitors asked for from the deny
// page, kept in memory until an administrator or the rule's owner approves
// or refuses them, or a day passes.
//
// Bounded so that the page cannot be used to flood the owners: one pending
// request per address and proxy (asking again answers "already asked"), a
// few asks per address an hour (an IPv6 address counted by its /64), and a
// cap per rule (the oldest pending request makes room, and is counted).
// Times are given by the caller, so tests need no clock.
//
// With etcd the instances share their requests (replica/requests.h): what
// another instance took in reaches this Book through adopt(), and counts
// here towards the same bounds.
#ifndef QUAYLOCK_REQUESTS_BOOK_H_
#define QUAYLOCK_REQUESTS_BOOK_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace quaylock::requests {

inline constexpr std::chrono::seconds kRequestLifetime{24 * 3600};
inline constexpr size_t kAsksPerHour = 5;
inline constexpr size_t kPendingPerRule = 50;
// Code points in a note.
inline constexpr size_t kNoteMost = 200;
// Addresses whose asks of the last hour are remembered; past it, asks are
// refused until old ones age out (a flood from many addresses).
inline constexpr size_t kAskersMost = 10000;

struct PendingRequest {
  std::string id;  // 16 random hexadecimal digits
  std::string proxy;
  std::string address;  // the client address the check decided on
  std::string note;
  Time time;
  // With etcd: the revision its key was last changed at; 0 when not known
  // (not yet heard back, or not shared).
  int64_t revision = 0;
};

// The note as stored: trimmed; refused when not UTF-8, when it holds a
// control character, or when longer than kNoteMost code points.
Result<std::string> cleanNote(std::string_view note);

// Where the service hears of requests and their ends. Empty: nowhere. Called
// with no lock held, on the thread that made the change; must not wait.
struct Notices {
  std::function<void(const PendingRequest&)> requested;
  // Who approved (the audit trail's actor) and the entry's expiry (zero: never).
  std::function<void(const PendingRequest&, std::string_view actor, Time expires_at)> approved;
  std::function<void(const PendingRequest&, std::string_view actor)> refused;
};

// With etcd: where what this instance takes in goes to reach the others.
// Empty: nowhere. Called with no lock held, on the thread that made the
// change; must not wait.
struct Sharing {
  std::function<void(const PendingRequest&)> made;
  // Dropped to make room under its rule's cap.
  std::function<void(const PendingRequest&)> dropped;
};

class Book {
 public:
  enum class Asked {
    kCreated,       // a new pending request
    kAlreadyAsked,  // one is pending for this address and proxy: nothing new
    kTooMany,       // past the asks per address an hour
  };
  struct AskResult {
    Asked outcome = Asked::kTooMany;
    PendingRequest request;  // kCreated: the new one
    // kCreated: the rule's oldest request, dropped to make room.
    std::optional<PendingRequest> dropped;
  };

  // A new request, when the bounds allow it.
  AskResult ask(std::string proxy, std::string address, std::string note, Time now)
      EXCLUDES(mutex_);
  // The pending requests, oldest first.
  std::vector<PendingRequest> pending(Time now) EXCLUDES(mutex_);
  std::optional<PendingRequest> find(std::string_view id, Time now) EXCLUDES(mutex_);
  // Removes the request; answers whether it was pending.
  bool remove(std::string_view id) EXCLUDES(mutex_);
  // Pending requests dropped to make room under a rule's cap, since start.
  uint64_t dropped() const EXCLUDES(mutex_);

  // A request another instance took in (or this one's, heard back with its
  // revision). A new one counts as an ask of its address; past the time a
  // request lasts, or past twice a rule's cap, it is not kept.
  void adopt(PendingRequest request, Time now) EXCLUDES(mutex_);
  // The shared requests as read afresh: those not among them are gone.
  void adoptAll(std::vector<PendingRequest> all, Time now) EXCLUDES(mutex_);

  // The hooks of the notifications; set before the routes serve.
  Notices notices;
  // Set before the routes serve, too.
  Sharing sharing;

 private:
  void expire(Time now) REQUIRES(mutex_);
  AskResult askHere(std::string proxy, std::string address, std::string note, Time now)
      REQUIRES(mutex_);
  void adoptHere(PendingRequest request, Time now) REQUIRES(mutex_);
  // Counts an ask of `address` at `seconds`; false when past the bounds.
  bool countAsk(const std::string& address, int64_t seconds) REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  // Oldest first: what expiry and the cap remove comes first.
  std::deque<PendingRequest> pending_ GUARDED_BY(mutex_);
  // Address key -> the times of its asks in the last hour.
  std::map<std::string, std::deque<int64_t>, std::less<>> asks_ GUARDED_BY(mutex_);
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace quaylock::requests

#endif  // QUAYLOCK_REQUESTS_BOOK_H_
