// Delivers events to the NOTIFY_URLS targets on a thread of its own
// (ql-notify), so that nothing that raises one waits for a receiver:
// emit() takes a lock for as long as a push onto the queue takes. Each
// event goes to each target as a delivery of its own; an attempt has a
// time-out, and one that met a 5xx, a 429 or no answer is tried again after
// 1 s, 4 s and 16 s, then given up. When the queue is full the delivery
// queued longest ago is dropped. At the stop, the attempt under way is cut
// short and what still waits is dropped (both counted as dropped).
#ifndef QUAYLOCK_NOTIFY_NOTIFIER_H_
#define QUAYLOCK_NOTIFY_NOTIFIER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/mutex.h"
#include "notify/delivery.h"
#include "notify/targets.h"

namespace quaylock::notify {

struct NotifierOptions {
  std::vector<Target> targets;
  std::string secret;       // NOTIFY_SECRET; empty: unsigned
  std::string console_url;  // CONSOLE_URL; empty: no link
  size_t queue_size = 1000;
  std::chrono::milliseconds timeout{5000};  // per attempt
  std::vector<std::chrono::milliseconds> retry_delays = {
      std::chrono::seconds(1), std::chrono::seconds(4), std::chrono::seconds(16)};
  // CA certificates trusted for https targets (SSL_CERT_FILE, SSL_CERT_DIR);
  // both empty: the system's.
  std::string ca_file;
  std::string ca_dir;
};

class Notifier : public events::Sink {
 public:
  explicit Notifier(NotifierOptions options);
  ~Notifier() override;  // stops
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts ql-notify.
  void start();
  // Ends the attempt under way, drops what waits; idempotent.
  void stop();

  void emit(events::Event event) override;

  // "N targets (https://host/…, json; …)" for the start-up line.
  std::string describe() const;

 private:
  void run();
  // One attempt; returns the receiver's status, or 0 with no answer.
  long post(const Delivery& d, std::string* error);

  const NotifierOptions options_;
  std::atomic<bool> stopping_{false};
  base::Mutex mu_;
  std::condition_variable_any wake_;
  DeliveryQueue queue_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  void* curl_ = nullptr;  // the thread's own easy handle, kept for its connections
  std::thread thread_;
};

}  // namespace quaylock::notify

#endif  // QUAYLOCK_NOTIFY_NOTIFIER_H_
