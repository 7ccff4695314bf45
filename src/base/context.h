// The context of a piece of work: tells a long operation (an outside HTTPS
// request) that nobody waits for its result any more, so it can stop early.
#ifndef QUAYLOCK_BASE_CONTEXT_H_
#define QUAYLOCK_BASE_CONTEXT_H_

#include <functional>

namespace quaylock {

class Context {
 public:
  // A context that is never cancelled.
  Context() = default;
  // A context that is cancelled once `is_cancelled` answers true. The check
  // is polled, so it must be cheap and safe to call from any thread.
  explicit Context(std::function<bool()> is_cancelled) : is_cancelled_(std::move(is_cancelled)) {}

  bool cancelled() const { return is_cancelled_ && is_cancelled_(); }

 private:
  std::function<bool()> is_cancelled_;
};

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_CONTEXT_H_
