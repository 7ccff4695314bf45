// Percent-encoding: every byte a caller does not keep as it is written as
// %XX with upper-case hex digits, as URLs and keys built from names want.
#ifndef QUAYLOCK_BASE_PERCENT_H_
#define QUAYLOCK_BASE_PERCENT_H_

#include <string>
#include <string_view>

namespace quaylock {

std::string percentEncode(std::string_view text, bool (*keep)(unsigned char));

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_PERCENT_H_
