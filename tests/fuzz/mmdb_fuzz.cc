// Geolocation database files: whatever the file holds, opening it either
// fails with a message or gives a database whose lookups answer a place or
// an error, never reading outside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "addr/ip.h"
#include "geo/mmdb.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Addresses in the test databases' networks and at the ends of both
// families.
const char* const kAddresses[] = {
    "81.2.69.160",
    "89.160.20.112",
    "2001:db8:1::1",
    "2a02:cf40::1",
    "0.0.0.0",
    "255.255.255.255",
    "::",
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "::1",
    "10.0.0.1",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader opens files by name: the input is given one in memory.
  static const int fd = memfd_create("mmdb-fuzz", 0);
  check(fd >= 0);
  check(ftruncate(fd, 0) == 0);
  check(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto db = quaylock::geo::MmdbFile::open(path);
  if (!db) {
    check(!db.error().message.empty());
    return 0;
  }
  (void)(*db)->description();
  for (const char* text : kAddresses) {
    const std::optional<quaylock::addr::IP> ip = quaylock::addr::parseIP(text);
    check(ip.has_value());
    auto place = (*db)->lookup(*ip, text);
    if (place) check(!place->country.empty());
  }
  return 0;
}
