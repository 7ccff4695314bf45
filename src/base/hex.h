// Bytes as lower-case hexadecimal, high half first: random identifiers,
// tokens and the digests that name them.
#ifndef QUAYLOCK_BASE_HEX_H_
#define QUAYLOCK_BASE_HEX_H_

#include <cstddef>
#include <string>

namespace quaylock {

std::string hexLower(const unsigned char* bytes, size_t n);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_HEX_H_
