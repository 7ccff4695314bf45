/*
 * Sends queued events to their targets from one worker thread. emit puts one delivery per target
 * on the queue and wakes run, which takes what is due, has post make the attempt with the lock
 * released, then counts it and, by the verdict, queues it again or logs the failure. mu_ guards
 * the queue and stopped_; stopping_ is a separate atomic because libcurl's progress callback reads
 * it in mid-transfer without the lock.
 */
#include "notify/notifier.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"
#include "notify/body.h"
#include "notify/metrics.h"

namespace quaylock::notify {
namespace {

constexpr char kUserAgent[] = "quaylock/1.0";
// Receivers' bodies are not read; at most this much is drained.
constexpr size_t kMaxReplyBytes = 64 * 1024;

void count(Outcome outcome, uint64_t n = 1) {
  notifyMetrics().results.add(static_cast<size_t>(outcome), n);
}

// Returning 0 for a chunk makes libcurl end the transfer with CURLE_WRITE_ERROR, which post still
// takes as an answer. A 100 KiB reply is cut at the chunk that brings the total past 65536 bytes.
size_t discard(char*, size_t size, size_t n, void* seen) {
  size_t& total = *static_cast<size_t*>(seen);
  total += size * n;
  return total > kMaxReplyBytes ? 0 : size * n;
}

// Cuts an attempt short at the stop.
int progress(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

log::CappedLines& failureLines() {
  static log::CappedLines lines("notification failure", 5);
  return lines;
}

}  // namespace

Notifier::Notifier(NotifierOptions options)
    : options_(std::move(options)), queue_(options_.queue_size) {
  static std::once_flag once;
  // libcurl's global set-up belongs once in a process and before the first easy handle, however
  // many notifiers are made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Notifier::~Notifier() { stop(); }

void Notifier::start() {
  // Assigning to a std::thread that is still joinable ends the process, so start must not be
  // called a second time while the worker exists.
  thread_ = std::thread([this] {
    nameThisThread("ql-notify");
    run();
  });
}

void Notifier::stop() {
  // Set before the lock is taken, so that progress cuts a transfer short at its next call.
  stopping_.store(true);
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // The queue is emptied only after the join: the worker may still queue a retry just before it
  // sees stopped_, and that one has to be counted as dropped too.
  base::MutexLock lock(mu_);
  count(Outcome::kDropped, queue_.clear());
}

void Notifier::emit(events::Event event) {
  if (options_.targets.empty()) return;
  // The targets share one immutable event; only the small Delivery is made for each.
  auto shared = std::make_shared<const events::Event>(std::move(event));
  const Clock::time_point now = Clock::now();
  size_t dropped = 0;
  {
    base::MutexLock lock(mu_);
    // Checked under the same lock stop sets it under, so nothing is queued once stop has emptied
    // the queue.
    if (stopped_) return;
    for (size_t t = 0; t < options_.targets.size(); ++t) {
      dropped += queue_.push({.event = shared, .target = t, .due = now});
    }
  }
  wake_.notify_one();
  if (dropped > 0) count(Outcome::kDropped, dropped);
}

std::string Notifier::describe() const {
  std::string out = std::to_string(options_.targets.size()) +
                    (options_.targets.size() == 1 ? " target (" : " targets (");
  for (size_t i = 0; i < options_.targets.size(); ++i) {
    const Target& t = options_.targets[i];
    if (i > 0) out += "; ";
    out += t.shown + ", " + std::string(kFormNames[static_cast<size_t>(t.form)]);
  }
  return out + ")";
}

void Notifier::run() {
  curl_ = curl_easy_init();
  mu_.lock();
  while (!stopped_) {
    std::optional<Clock::time_point> next_due;
    std::optional<Delivery> d = queue_.take(Clock::now(), &next_due);
    // After a wake-up the loop starts over, since a delivery queued meanwhile may be due sooner
    // than the one waited for, and stopped_ may have been set.
    if (!d) {
      if (next_due) {
        wake_.wait_until(mu_, *next_due);
      } else {
        wake_.wait(mu_);
      }
      continue;
    }
    // Released for the whole attempt, so that emit does not wait for a receiver.
    mu_.unlock();
    std::string error;
    const long status = post(*d, &error);
    // Counted before retryDelay is asked: with the default delays the first failure gives 1 and a
    // pause of 1 s, and the fourth finds no delay left.
    ++d->attempts;
    const Verdict verdict = judge(status, status != 0);
    std::optional<std::chrono::milliseconds> pause;
    if (verdict == Verdict::kSent) {
      count(Outcome::kSent);
    } else if (stopping_.load()) {
      count(Outcome::kDropped);
    } else if (verdict == Verdict::kRetry &&
               (pause = retryDelay(options_.retry_delays, d->attempts))) {
      count(Outcome::kRetried);
    } else {
      count(Outcome::kFailed);
      const Target& target = options_.targets[d->target];
      const std::string kind(events::kindName(d->event->kind));
      const int attempts = d->attempts;
      failureLines().line([&] {
        return "notification " + kind + " to " + target.shown + " failed after " +
               std::to_string(attempts) + (attempts == 1 ? " attempt: " : " attempts: ") +
               (status != 0 ? "status " + std::to_string(status) : error);
      });
    }
    mu_.lock();
    if (pause) {
      d->due = Clock::now() + *pause;
      // The queue may have filled during the attempt; the delivery at its front then makes room
      // for this retry.
      if (queue_.push(std::move(*d)) > 0) count(Outcome::kDropped);
    }
  }
  mu_.unlock();
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
}

long Notifier::post(const Delivery& d, std::string* error) {
  CURL* e = static_cast<CURL*>(curl_);
  if (e == nullptr) {
    *error = "libcurl could not start";
    return 0;
  }
  const Target& target = options_.targets[d.target];
  const Request request = render(*d.event, target.form, options_.console_url, options_.secret);
  // An empty Expect header keeps libcurl from sending "Expect: 100-continue" and holding back the
  // body until the receiver agrees.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  size_t seen = 0;
  // Clears the options of the previous request but keeps the handle's open connections for reuse.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so its 3xx status reaches judge and counts as failed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, options_.ca_dir.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so request must live until curl_easy_perform has returned.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &seen);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &stopping_);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(e);
  long status = 0;
  // After any other error status stays 0, even if a status line had come: a time-out halfway
  // through a reply counts as no answer and is retried.
  if (code == CURLE_OK || code == CURLE_WRITE_ERROR) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  }
  if (status == 0) *error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  // The handle outlives the header list, so the list is detached before it is freed.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return status;
}

}  // namespace quaylock::notify
