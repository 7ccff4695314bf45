// Failures are values: a function that can fail returns Result<T> (or Status)
// carrying an Error whose message is shown to a client or logged as it is.
#ifndef QUAYLOCK_BASE_ERROR_H_
#define QUAYLOCK_BASE_ERROR_H_

#include <expected>
#include <string>
#include <utility>

namespace quaylock {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_ERROR_H_
