// One geolocation database file in the MaxMind DB format, opened read-only and
// memory-mapped by libmaxminddb (nothing is copied). Lookups need no lock and
// may run on any number of threads while the file stays open.
//
// Records are read in the layout of the country and city databases: the
// country code is country.iso_code, else registered_country.iso_code, else a
// top-level country_code (the flat layout some free databases use); the
// location label is made from the English names of the city, the first
// subdivision and the country, by the rule of formatLocationLabel.
//
// The file must be replaced by renaming a new file over it, never by
// writing into it: a file changed in place changes under the mapping.
#ifndef QUAYLOCK_GEO_MMDB_H_
#define QUAYLOCK_GEO_MMDB_H_

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "addr/ip.h"
#include "base/error.h"

namespace quaylock::geo {

// What the database says about one address.
struct MmdbPlace {
  std::string country;  // non-empty, upper case
  std::string label;    // may be empty
};

// Which file a database was read from, to notice that it has been replaced.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The identity of the file at `path` now.
Result<FileIdentity> fileIdentity(const std::string& path);

class MmdbFile {
 public:
  // Opens and checks the file. Fails with "<path>: <reason>" for a file that
  // is missing or unreadable, is not a MaxMind DB file, or is corrupt.
  static Result<std::shared_ptr<const MmdbFile>> open(const std::string& path);
  ~MmdbFile();
  MmdbFile(const MmdbFile&) = delete;
  MmdbFile& operator=(const MmdbFile&) = delete;

  // The country and label of an address; `text` is the address as written,
  // for messages. Fails with "IP <text> not found in <name>" for an address
  // the database does not hold, "IP <text> has no country in <name>" for a
  // record without a country code, or a message naming the database when the
  // file cannot be read there.
  Result<MmdbPlace> lookup(const addr::IP& ip, std::string_view text) const;

  // The file name without its directory, as messages name the database.
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  // "<database type>, built <YYYY-MM-DD>", for log lines.
  std::string description() const;
  // The build date of its metadata, YYYY-MM-DD in UTC; empty when the date
  // cannot be told.
  std::string builtDate() const;

 private:
  struct Handle;
  MmdbFile(std::string path, FileIdentity identity, std::unique_ptr<Handle> handle);

  std::string path_;
  std::string name_;
  FileIdentity identity_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_MMDB_H_
