// The local geolocation database named by GEO_DB, replaceable while the
// service runs. The file in use is held in a SharedSlot: a lookup takes
// the current file (a pointer copy under a mutex) and keeps it until it is
// done, so a reload never waits for lookups and lookups in progress finish on
// the file they started with, which is closed when the last of them ends.
#ifndef QUAYLOCK_GEO_LOCAL_DB_H_
#define QUAYLOCK_GEO_LOCAL_DB_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "addr/ip.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/shared_slot.h"
#include "geo/mmdb.h"

namespace quaylock::geo {

class LocalDatabase {
 public:
  // Opens the file; fails as MmdbFile::open does.
  static Result<std::unique_ptr<LocalDatabase>> open(std::string path);

  // Looks the address up in the file in use (see MmdbFile::lookup).
  Result<MmdbPlace> lookup(const addr::IP& ip, std::string_view text) const;

  std::shared_ptr<const MmdbFile> current() const { return current_.load(); }
  const std::string& path() const { return path_; }

  // Opens the file again and puts it in use. On failure the file in use
  // stays, and the error says why the new one was refused.
  Status reload();

  // Reloads when the file at the path is no longer the one in use (another
  // modification time, size or inode). Gives whether it reloaded. A file
  // that was refused is not tried again until it changes once more, so a
  // bad file is reported once, not at every check.
  Result<bool> reloadIfChanged();

 private:
  LocalDatabase(std::string path, std::shared_ptr<const MmdbFile> file);

  const std::string path_;
  SharedSlot<const MmdbFile> current_;
  base::Mutex reload_mu_;  // one reload at a time
  std::optional<FileIdentity> refused_ GUARDED_BY(reload_mu_);
  bool missing_reported_ GUARDED_BY(reload_mu_) = false;
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_LOCAL_DB_H_
