// Secret identifiers from the system's secure random source.
#ifndef QUAYLOCK_BASE_RANDOM_H_
#define QUAYLOCK_BASE_RANDOM_H_

#include <cstddef>
#include <optional>
#include <string>

namespace quaylock {

// `bytes` secure random bytes as lower-case hexadecimal, high half first
// (2 * bytes characters): from getrandom(2), else OpenSSL's generator.
// nullopt when neither can deliver; nothing weaker is ever used instead.
std::optional<std::string> randomHex(size_t bytes);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_RANDOM_H_
