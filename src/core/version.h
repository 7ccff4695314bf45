// The version of this build: the project's version, followed by what
// `git describe` said of the tree it was built from, when it was built from
// a git checkout ("0.2.0 (v0.2.0-14-g1a2b3c4)").
#ifndef QUAYLOCK_CORE_VERSION_H_
#define QUAYLOCK_CORE_VERSION_H_

#include <string_view>

namespace quaylock::core {

std::string_view version();

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_VERSION_H_
