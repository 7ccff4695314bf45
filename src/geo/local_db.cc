#include "geo/local_db.h"

namespace quaylock::geo {

Result<std::unique_ptr<LocalDatabase>> LocalDatabase::open(std::string path) {
  Result<std::shared_ptr<const MmdbFile>> file = MmdbFile::open(path);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<LocalDatabase>(new LocalDatabase(std::move(path), std::move(*file)));
}

LocalDatabase::LocalDatabase(std::string path, std::shared_ptr<const MmdbFile> file)
    : path_(std::move(path)), current_(std::move(file)) {}

Result<MmdbPlace> LocalDatabase::lookup(const addr::IP& ip, std::string_view text) const {
  // The reference keeps the file open for this lookup even if a reload
  // swaps in another one meanwhile.
  std::shared_ptr<const MmdbFile> file = current();
  return file->lookup(ip, text);
}

Status LocalDatabase::reload() {
  base::MutexLock lock(reload_mu_);
  // Taken first: if the file changes again meanwhile, the newer one is not
  // taken for the refused one.
  Result<FileIdentity> before = fileIdentity(path_);
  Result<std::shared_ptr<const MmdbFile>> file = MmdbFile::open(path_);
  if (!file) {
    if (before) refused_ = *before;
    return std::unexpected(file.error());
  }
  refused_.reset();
  missing_reported_ = false;
  current_.store(std::move(*file));
  return {};
}

Result<bool> LocalDatabase::reloadIfChanged() {
  Result<FileIdentity> now = fileIdentity(path_);
  {
    base::MutexLock lock(reload_mu_);
    if (!now) {
      // Gone for now (perhaps mid-replacement): keep the file in use and
      // say so once.
      if (missing_reported_) return false;
      missing_reported_ = true;
      return std::unexpected(now.error());
    }
    missing_reported_ = false;
    if (*now == current()->identity()) return false;
    if (refused_.has_value() && *refused_ == *now) return false;
  }
  if (Status reloaded = reload(); !reloaded) return std::unexpected(reloaded.error());
  return true;
}

}  // namespace quaylock::geo
