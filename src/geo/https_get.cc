#include "geo/https_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace quaylock::geo {
namespace {

// Idle easy handles kept for reuse; open connections live in the multi
// handle and are shared by all transfers.
constexpr size_t kMaxIdleHandles = 16;
// How often a waiting transfer checks whether it was abandoned.
constexpr int kPollMillis = 25;
// Most bytes of a reply other than 200 that are drained before giving up on it.
constexpr size_t kMaxSkippedBody = 64 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, seen by the body callback.
struct Transfer {
  CURL* easy = nullptr;
  size_t max_body = 0;
  std::string body;
  long other_status = 0;  // a reply that is not 200: its body is skipped
  size_t skipped = 0;
  bool too_large = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Not read, only drained so that the connection stays usable; a long
    // one is cut off (which closes the connection).
    t->other_status = status;
    t->skipped += n;
    return t->skipped > kMaxSkippedBody ? 0 : n;
  }
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

// One transfer, owned by the caller waiting in get(); the worker touches it
// only between picking it up and marking it done.
struct HttpsGet::Job {
  std::string url;
  Transfer transfer;
  char error[CURL_ERROR_SIZE] = {};
  std::atomic<bool> abandon{false};

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool abandoned = false;
  CURLcode rc = CURLE_OK;
  long status = 0;
};

struct HttpsGet::Worker {
  explicit Worker(const HttpsGetOptions& options) : options(options) {
    multi = curl_multi_init();
    thread = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
  }

  void submit(Job* job) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(job);
    }
    curl_multi_wakeup(multi);
  }

  void wake() { curl_multi_wakeup(multi); }

 private:
  CURL* easyFor(Job* job) {
    CURL* e = nullptr;
    if (!idle.empty()) {
      e = idle.back();
      idle.pop_back();
    } else {
      e = curl_easy_init();
      if (e == nullptr) return nullptr;
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
      if (!options.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, options.ca_dir.c_str());
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    }
    job->transfer.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, job->url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &job->transfer);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, job);
    return e;
  }

  // Hands the job back to its caller; the handle is kept for reuse.
  void finish(Job* job, CURLcode rc, bool abandoned) {
    CURL* e = job->transfer.easy;
    long status = 0;
    if (e != nullptr) {
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, e);
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(e);
      } else {
        curl_easy_cleanup(e);
      }
    }
    active.erase(std::remove(active.begin(), active.end(), job), active.end());
    std::lock_guard lock(job->mu);
    job->rc = rc;
    job->status = status;
    job->abandoned = abandoned;
    job->done = true;
    job->cv.notify_all();
  }

  void run() {
    while (true) {
      std::vector<Job*> fresh;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        fresh.swap(incoming);
      }
      for (Job* job : fresh) {
        CURL* e = easyFor(job);
        if (e == nullptr || curl_multi_add_handle(multi, e) != CURLM_OK) {
          job->transfer.easy = nullptr;
          if (e != nullptr) curl_easy_cleanup(e);
          finish(job, CURLE_FAILED_INIT, false);
          continue;
        }
        active.push_back(job);
      }
      for (size_t i = 0; i < active.size();) {
        if (active[i]->abandon.load()) {
          finish(active[i], CURLE_OK, true);  // erases active[i]
        } else {
          ++i;
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Job* job = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &job);
        if (job != nullptr) finish(job, msg->data.result, false);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (Job* job : std::vector<Job*>(active)) finish(job, CURLE_OK, true);
    std::lock_guard lock(mu);
    for (Job* job : incoming) {
      std::lock_guard job_lock(job->mu);
      job->abandoned = true;
      job->done = true;
      job->cv.notify_all();
    }
    incoming.clear();
  }

 public:
  const HttpsGetOptions& options;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mu;
  std::vector<Job*> incoming;  // guarded by mu
  bool stopping = false;       // guarded by mu
  // Used by the worker thread only.
  std::vector<Job*> active;
  std::vector<CURL*> idle;
};

HttpsGet::HttpsGet(HttpsGetOptions options) : options_(std::move(options)) {
  globalInit();
  worker_ = std::make_unique<Worker>(options_);
}

HttpsGet::~HttpsGet() = default;

GetOutcome HttpsGet::get(const std::string& url, const std::function<bool()>& abandon) {
  GetOutcome out;
  auto failWith = [&](GetOutcome::Kind kind, std::string_view cause) {
    out.kind = kind;
    out.error = "Get \"" + url + "\": " + std::string(cause);
    return out;
  };
  if (abandon && abandon()) return failWith(GetOutcome::Kind::kAbandoned, "context canceled");

  Job job;
  job.url = url;
  job.transfer.max_body = options_.max_body;
  worker_->submit(&job);
  {
    std::unique_lock lock(job.mu);
    while (!job.done) {
      job.cv.wait_for(lock, std::chrono::milliseconds(kPollMillis));
      if (!job.done && !job.abandon.load() && abandon && abandon()) {
        job.abandon.store(true);
        worker_->wake();
      }
    }
  }
  const bool abandoned = job.abandoned;
  const CURLcode rc = job.rc;
  Transfer& t = job.transfer;
  long status = job.status;
  std::string detail = job.error;

  if (abandoned) return failWith(GetOutcome::Kind::kAbandoned, "context canceled");
  // Once a reply other than 200 has come, its status is the outcome, whatever
  // happens to the rest of its body.
  if (rc == CURLE_OK || t.other_status != 0 || (rc == CURLE_WRITE_ERROR && t.too_large)) {
    out.kind = GetOutcome::Kind::kReply;
    out.status = rc == CURLE_OK || t.other_status == 0 ? status : t.other_status;
    out.body_too_large = t.too_large;
    if (out.status == 200 && !t.too_large) out.body = std::move(t.body);
    return out;
  }
  std::string cause;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      cause = status == 0
                  ? "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
                  : "context deadline exceeded (Client.Timeout exceeded while reading body)";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      cause = "stopped after " + std::to_string(options_.max_redirects) + " redirects";
      break;
    default:
      cause = detail.empty() ? curl_easy_strerror(rc) : detail;
  }
  return failWith(GetOutcome::Kind::kFailed, cause);
}

}  // namespace quaylock::geo
