// `quaylock check`: explains a decision without a running service, from the
// files in DATA_DIR and, for the country, --country or GEO_DB. Nothing is
// looked up online and nothing is written.
#ifndef QUAYLOCK_CORE_CHECK_H_
#define QUAYLOCK_CORE_CHECK_H_

#include "base/config.h"
#include "core/command_line.h"

namespace quaylock::core {

// Prints the explanation; answers the exit status: 0 allowed, 1 refused,
// 2 error (bad options, files that cannot be used, no country to be had).
int runCheck(const CommandLine& line, const Config& config);

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_CHECK_H_
