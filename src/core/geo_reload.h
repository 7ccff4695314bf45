// Puts a changed geolocation database in use without a restart: on SIGHUP,
// and when the file's modification time, size or inode changes (checked once
// a minute). Runs on a thread of its own and logs every reload and every
// refused file; a refused file leaves the one in use in place.
#ifndef QUAYLOCK_CORE_GEO_RELOAD_H_
#define QUAYLOCK_CORE_GEO_RELOAD_H_

#include <chrono>
#include <memory>

#include "geo/local_db.h"

namespace quaylock::core {

class GeoReloader {
 public:
  // Starts at once; SIGHUP stops ending the process from here on.
  explicit GeoReloader(geo::LocalDatabase& db,
                       std::chrono::milliseconds check_interval = std::chrono::minutes(1));
  // Stops the thread.
  ~GeoReloader();
  GeoReloader(const GeoReloader&) = delete;
  GeoReloader& operator=(const GeoReloader&) = delete;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_GEO_RELOAD_H_
