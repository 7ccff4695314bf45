/*
 * Keeps the accounts in force in slot_ and replaces them as a whole, so a snapshot taken earlier
 * stays unchanged. load and reload hold mu_ while they read the file and update present_ and kept_
 * with it; snapshot reads the slot without mu_. load comes first, and the version it notes lets
 * reload skip an unchanged file.
 */
#include "accounts/registry.h"

#include "accounts/kept_file.h"
#include "base/log.h"

namespace quaylock::accounts {
namespace {

std::string counted(size_t n) { return std::to_string(n) + (n == 1 ? " account" : " accounts"); }

}  // namespace

Registry::Registry(std::string path) : path_(std::move(path)) {}

Status Registry::load() {
  if (path_.empty()) return {};
  base::MutexLock lock(mu_);
  Result<UsersRead> read = readUsersFile(path_);
  if (!read) return std::unexpected(read.error());
  present_ = !read->missing;
  kept_.id = read->missing ? std::nullopt : std::optional<FileId>(read->id);
  kept_.error.clear();
  slot_.store(std::make_shared<const Accounts>(std::move(read->accounts)));
  return {};
}

std::string Registry::startupLine() const {
  base::MutexLock lock(mu_);
  if (!present_) {
    return "Users file: " + path_ + " (0 accounts: it does not exist yet; quaylock user add " +
           "creates it)";
  }
  return "Users file: " + path_ + " (" + counted(snapshot()->size()) + ")";
}

void Registry::reload(bool always) {
  if (path_.empty()) return;
  base::MutexLock lock(mu_);
  std::optional<UsersRead> read = readChanged(path_, always, "accounts", kept_, readUsersFile);
  // Unchanged or unusable: slot_ and present_ stay as they were.
  if (!read) return;
  const bool was_present = present_;
  present_ = !read->missing;
  if (read->missing) {
    // A file that was already missing is logged only on a forced reload.
    if (was_present || always) log::line("Users file " + path_ + " is gone: no accounts");
  } else {
    log::line("reloaded " + path_ + " (" + counted(read->accounts.size()) + ")");
  }
  slot_.store(std::make_shared<const Accounts>(std::move(read->accounts)));
}

}  // namespace quaylock::accounts
