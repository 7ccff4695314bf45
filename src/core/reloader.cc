/*
 * Runs two single-threaded event loops, one for signals and one for work that may block. A signal
 * handler on the first loop either calls the stop callback directly or posts a reload to the
 * second. Timers and posted reloads share that second loop, so they run one after another and need
 * no lock between them. Each handler arms its own successor, which keeps signals and timers going
 * until the destructor stops the loops.
 */
#include "core/reloader.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"

namespace quaylock::core {

namespace asio = boost::asio;

class Reloader::Impl {
 public:
  explicit Impl(ReloaderOptions options) : options_(std::move(options)) {
    if (options_.on_stop) {
      stop_signals_.emplace(signals_io_, SIGTERM, SIGINT);
      waitForStop();
    }
    // Armed before the threads start, so the signals' loop has work when run() is called and does
    // not return at once.
    waitForHangup();
    if (options_.store || options_.on_files) {
      every(files_timer_, options_.files_interval, [this] { checkFiles(); });
    }
    if (options_.database) {
      every(database_timer_, options_.database_interval, [this] { checkDatabase(); });
    }
    if (options_.on_tick) every(tick_timer_, options_.tick_interval, options_.on_tick);
    thread_ = std::thread([this] {
      nameThisThread("ql-reload");
      io_.run();
    });
    signals_thread_ = std::thread([this] {
      nameThisThread("ql-signals");
      signals_io_.run();
    });
  }

  ~Impl() {
    // Signals first: once that thread has ended, nothing posts to io_ any more. stop() drops
    // handlers still queued, and join() waits for one already running.
    signals_io_.stop();
    signals_thread_.join();
    io_.stop();
    thread_.join();
  }

 private:
  void waitForHangup() {
    hangup_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      asio::post(io_, [this] { reloadAll(); });
      // async_wait answers once, so it is armed again for the next signal.
      waitForHangup();
    });
  }

  void reloadAll() {
    // Reopened first, so that whoever sees the line below knows new audit
    // lines go to the file of that name.
    if (options_.on_hangup) options_.on_hangup();
    log::line("SIGHUP: reloading");
    if (options_.store) options_.store->reload(true);
    if (options_.on_files) options_.on_files(true);
    if (options_.database) report(options_.database->reload());
  }

  void waitForStop() {
    stop_signals_->async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      options_.on_stop(signal == SIGINT ? "SIGINT" : "SIGTERM");
      waitForStop();
    });
  }

  template <class F>
  void every(asio::steady_timer& timer, std::chrono::milliseconds interval, F work) {
    // The interval counts from the end of the work, so runs never overlap: with 1000 ms and work
    // of 300 ms, starts are about 1300 ms apart.
    timer.expires_after(interval);
    timer.async_wait([this, &timer, interval, work](const boost::system::error_code& ec) {
      if (ec) return;
      work();
      every(timer, interval, work);
    });
  }

  void checkFiles() {
    if (options_.store) options_.store->reload(false);
    if (options_.on_files) options_.on_files(false);
  }

  void checkDatabase() {
    // Three outcomes: an error and a reload are both logged, while an unchanged file, the usual
    // case, logs nothing.
    Result<bool> changed = options_.database->reloadIfChanged();
    if (!changed) {
      report(std::unexpected(changed.error()));
    } else if (*changed) {
      report({});
    }
  }

  void report(const Status& reloaded) {
    // Callers make sure a database is set before they come here.
    geo::LocalDatabase& db = *options_.database;
    if (reloaded) {
      log::line("Geolocation database reloaded: " + db.path() + " (" + db.current()->description() +
                ")");
    } else {
      log::line("Geolocation database not reloaded, the previous one stays in use: " +
                reloaded.error().message);
    }
  }

  // Const because both threads read it without a lock.
  const ReloaderOptions options_;
  // The reloading thread's.
  asio::io_context io_{1};
  asio::steady_timer files_timer_{io_};
  asio::steady_timer database_timer_{io_};
  asio::steady_timer tick_timer_{io_};
  std::thread thread_;
  // The signals' thread's: nothing on it waits.
  asio::io_context signals_io_{1};
  asio::signal_set hangup_{signals_io_, SIGHUP};
  std::optional<asio::signal_set> stop_signals_;
  std::thread signals_thread_;
};

Reloader::Reloader(ReloaderOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Reloader::~Reloader() = default;

}  // namespace quaylock::core
