/*
 * Waits for SIGHUP and for a timer on one thread and reloads the geolocation database when either
 * calls for it. Each handler queues its own next wait, and both run on that single thread, so a
 * signal and a check cannot reload at the same time. The outcome goes to the log through report.
 */
#include "core/geo_reload.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <string>
#include <thread>

#include "base/log.h"

namespace quaylock::core {

namespace asio = boost::asio;

class GeoReloader::Impl {
 public:
  Impl(geo::LocalDatabase& db, std::chrono::milliseconds check_interval)
      : db_(db), check_interval_(check_interval) {
    // Both waits are queued before the thread starts, because io_.run() returns at once when it
    // has no work.
    waitForSignal();
    waitForCheck();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    io_.stop();
    thread_.join();
  }

 private:
  void waitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      log::line("SIGHUP: reloading the geolocation database");
      report(db_.reload());
      waitForSignal();
    });
  }

  void waitForCheck() {
    timer_.expires_after(check_interval_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      Result<bool> changed = db_.reloadIfChanged();
      if (!changed) {
        report(std::unexpected(changed.error()));
      } else if (*changed) {
        report({});
      }
      // Set again after the check, so a slow reload delays the next check instead of overlapping
      // it.
      waitForCheck();
    });
  }

  void report(const Status& reloaded) {
    if (reloaded) {
      log::line("Geolocation database reloaded: " + db_.path() + " (" +
                db_.current()->description() + ")");
    } else {
      log::line("Geolocation database not reloaded, the previous one stays in use: " +
                reloaded.error().message);
    }
  }

  geo::LocalDatabase& db_;
  const std::chrono::milliseconds check_interval_;
  asio::io_context io_{1};
  // Built after io_ and destroyed before it, as timer_ is; keep the members in this order.
  asio::signal_set signals_{io_, SIGHUP};
  asio::steady_timer timer_{io_};
  std::thread thread_;
};

GeoReloader::GeoReloader(geo::LocalDatabase& db, std::chrono::milliseconds check_interval)
    : impl_(std::make_unique<Impl>(db, check_interval)) {}

GeoReloader::~GeoReloader() = default;

}  // namespace quaylock::core
