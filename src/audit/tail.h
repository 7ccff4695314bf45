// Reading the audit file back from its end, for the console's Activity
// card: the newest lines, without reading the whole file.
#ifndef QUAYLOCK_AUDIT_TAIL_H_
#define QUAYLOCK_AUDIT_TAIL_H_

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace quaylock::audit {

// The last lines of a file, newest first, read from its end in blocks.
struct Tail {
  std::vector<std::string> lines;
  size_t bytes_read = 0;
};
// Up to `limit` lines; a missing file has none. Empty lines are passed over.
// Blocks on the disk: run it on a blocking-work thread.
Result<Tail> readLastLines(const std::string& path, size_t limit);

// The entries of the newest `limit` lines of the audit file, newest first;
// a line that is not a JSON object is passed over.
Result<std::vector<boost::json::value>> lastEntries(const std::string& path, size_t limit);

}  // namespace quaylock::audit

#endif  // QUAYLOCK_AUDIT_TAIL_H_
