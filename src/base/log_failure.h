// The completion handler of every coroutine started in the background
// (co_spawn without anyone awaiting it): what escaped it, or the failure it
// answered, is logged under the name of the work, so that none ends
// unheard. Asio's `detached` would drop both.
//
//   co_spawn(executor, watch(), base::logFailure("etcd: policy watch"));
#ifndef QUAYLOCK_BASE_LOG_FAILURE_H_
#define QUAYLOCK_BASE_LOG_FAILURE_H_

#include <exception>
#include <string>
#include <utility>

#include "base/error.h"

namespace quaylock::base {

// Logs "<what> failed: <why>" for a coroutine that threw.
void logEscaped(const std::string& what, std::exception_ptr escaped);
// Logs "<what> failed: <message>".
void logFailed(const std::string& what, const Error& error);

class LogFailure {
 public:
  explicit LogFailure(std::string what) : what_(std::move(what)) {}

  // awaitable<void>
  void operator()(std::exception_ptr escaped) const {
    if (escaped) logEscaped(what_, escaped);
  }
  // awaitable<Status> and awaitable<Result<T>>
  template <class T>
  void operator()(std::exception_ptr escaped, const Result<T>& result) const {
    if (escaped) {
      logEscaped(what_, escaped);
    } else if (!result) {
      logFailed(what_, result.error());
    }
  }

 private:
  std::string what_;
};

inline LogFailure logFailure(std::string what) { return LogFailure(std::move(what)); }

}  // namespace quaylock::base

#endif  // QUAYLOCK_BASE_LOG_FAILURE_H_
