// Keeps what the service reads from disk current, and answers its signals.
// On the reloading thread, which waits on the disk and the store's writer
// lock:
// - every `files_interval`, the policy and settings files are checked for a
//   hand edit (by their identity) and reloaded when they changed, and
//   `on_files` checks the others kept the same way (the users file);
// - every `database_interval`, a geolocation database renamed over the one
//   in use is put in use;
// - at each SIGHUP, `on_hangup` runs (the audit file is reopened there),
//   then a line says it reloads, then every file and the database are
//   reloaded at once;
// - every `tick_interval`, `on_tick` runs (the sign-in regulation's sums of
//   refusals whose ban has ended are told from there).
// On the signals' thread, which never waits on either, so that a stop is
// never held up behind a slow reload or write:
// - SIGTERM and SIGINT call `on_stop` with the signal's name;
// - SIGHUP hands the reload above to the reloading thread.
// A reload that fails leaves what is in force in place; the store and the
// database log their own outcomes, this logs the signals.
#ifndef QUAYLOCK_CORE_RELOADER_H_
#define QUAYLOCK_CORE_RELOADER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "geo/local_db.h"
#include "store/store.h"

namespace quaylock::core {

struct ReloaderOptions {
  store::Store* store = nullptr;           // null: no files to watch
  geo::LocalDatabase* database = nullptr;  // null: no GEO_DB
  std::chrono::milliseconds files_interval{1000};
  std::chrono::milliseconds database_interval{60'000};
  // Runs on the signals' thread: it must start the stop and return, never
  // wait for it. Null: SIGTERM and SIGINT are not caught.
  std::function<void(std::string_view signal)> on_stop;
  // Runs on the reloader's thread at each SIGHUP, before the reloads.
  std::function<void()> on_hangup;
  // Runs on the reloader's thread with the files' check (false) and at each
  // SIGHUP (true): other files kept current the same way (USERS_FILE).
  std::function<void(bool always)> on_files;
  // Runs on the reloader's thread every `tick_interval`; null: nothing.
  std::function<void()> on_tick;
  std::chrono::milliseconds tick_interval{1000};
};

class Reloader {
 public:
  // Starts at once; from here on SIGHUP no longer ends the process.
  explicit Reloader(ReloaderOptions options);
  // Stops the threads (waiting for a reload under way); must not run on
  // them.
  ~Reloader();

  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quaylock::core

#endif  // QUAYLOCK_CORE_RELOADER_H_
