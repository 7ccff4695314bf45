// `quaylock check`: explains a decision without a running service, from the
// files in DATA_DIR and, for the country, --country or GEO_DB. Nothing is
// looked up online and nothing is written.
#ifndef QUAYLOCK_CHECK_CHECK_H_
#define QUAYLOCK_CHECK_CHECK_H_

#include <string>

#include "base/config.h"

namespace quaylock::check {

struct Options {
  // The values of the command's options.
  std::string proxy, ip, country, endpoint;
  // ETCD_ENDPOINTS is set: said when DATA_DIR holds no rules files.
  bool etcd_named = false;
};

// Prints the explanation; answers the exit status: 0 allowed, 1 refused,
// 2 error (bad options, files that cannot be used, no country to be had).
int run(const Options& options, const Config& config);

}  // namespace quaylock::check

#endif  // QUAYLOCK_CHECK_CHECK_H_
