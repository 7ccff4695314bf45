/*
 * Turns a failure into one log line; an exception_ptr can be examined only by rethrowing it.
 */
#include "base/log_failure.h"

#include <stdexcept>

#include "base/log.h"

namespace quaylock::base {

// `escaped` must not be null, which LogFailure checks before calling.
void logEscaped(const std::string& what, std::exception_ptr escaped) {
  std::string why = "unknown exception";
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    why = std::string("exception: ") + e.what();
  } catch (...) {
  }
  log::line(what + " failed: " + why);
}

void logFailed(const std::string& what, const Error& error) {
  log::line(what + " failed: " + error.message);
}

}  // namespace quaylock::base
