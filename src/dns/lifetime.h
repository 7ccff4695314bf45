// How long what a DNS name was answered with stays in force, and when to ask
// again: a pure record of one name, driven by the outcome of each lookup at
// a given moment. It reads no clock, so it is tested with made-up moments.
#ifndef QUAYLOCK_DNS_LIFETIME_H_
#define QUAYLOCK_DNS_LIFETIME_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quaylock::dns {

struct Timing {
  std::chrono::seconds grace{3600};  // a failing name keeps its last answer this long past expiry
  std::chrono::seconds min_ttl{30};  // an answer's TTL is clamped to these
  std::chrono::seconds max_ttl{3600};
};

class Lifetime {
 public:
  using Moment = std::chrono::steady_clock::time_point;

  explicit Lifetime(Timing timing) : timing_(timing) {}

  // An answer: `addresses` (the table's form) replace the old ones until the
  // TTL, clamped to min_ttl..max_ttl, runs out; then ask again. No addresses
  // is the same as notFound().
  void answered(std::vector<std::string> addresses, std::chrono::seconds ttl, Moment now);
  // The name does not exist, or has no address: nothing matches from now
  // on; ask again after min_ttl.
  void notFound(Moment now);
  // Any other failure (time-out, refusal, server failure): the last answer
  // is kept until its expiry plus the grace; ask again after a backoff that
  // starts at a second and doubles up to min_ttl. Answers whether this
  // failure begins an outage (none since the last answer or not-found).
  bool failed(Moment now);
  // Drops addresses kept past their expiry plus the grace; answers whether
  // it dropped any.
  bool expire(Moment now);

  const std::vector<std::string>& addresses() const { return addresses_; }
  // When to ask again; a new record is due at once.
  Moment due() const { return due_; }
  // When the addresses held go unless an answer comes first; none when
  // nothing is held.
  std::optional<Moment> dropAt() const;
  bool failing() const { return failures_ > 0; }

 private:
  Timing timing_;
  std::vector<std::string> addresses_;
  Moment due_ = Moment::min();
  Moment expires_{};  // of the last answer; meaningful while addresses_ is not empty
  int failures_ = 0;  // in a row, since the last answer or not-found
};

}  // namespace quaylock::dns

#endif  // QUAYLOCK_DNS_LIFETIME_H_
