/*
 * Runs GET requests on one worker thread that drives a curl multi handle, so callers do not wait
 * for the network. get() makes a Job and submit() places it in `incoming`; the worker moves it to
 * `queued`, then to `active` while curl runs the transfer, and hands the outcome to its `done`.
 * Callers and worker share `incoming` and `stopping` under mu, while queued, active and idle
 * belong to the worker until it is joined. Shutting down ends the remaining jobs as abandoned, so
 * each job's `done` is called once.
 */
#include "geo/https_get.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace quaylock::geo {
namespace {

using Clock = std::chrono::steady_clock;

// Idle easy handles kept for reuse; open connections live in the multi
// handle and are shared by all transfers.
constexpr size_t kMaxIdleHandles = 64;
// Transfers handed to curl at once; the rest wait in the worker's queue,
// where a waiting request costs a few hundred bytes and no socket.
constexpr size_t kMaxInFlight = 256;
// How often waiting requests are checked for deadline and abandonment.
constexpr auto kScanEvery = std::chrono::milliseconds(50);
// Most bytes of a reply other than 200 that are drained before giving up on it.
constexpr size_t kMaxSkippedBody = 64 * 1024;

// curl's global set-up has to come before its other calls and should run once, however many
// HttpsGet objects are made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trusted certificates, parsed once. Parsing a system bundle takes tens
// of milliseconds; done per connection it made every new connection cost as
// much.
X509_STORE* loadTrustStore(const std::string& file, const std::string& dir) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (file.empty() && dir.empty()) {
    X509_STORE_set_default_paths(store);
  } else {
    X509_STORE_load_locations(store, file.empty() ? nullptr : file.c_str(),
                              dir.empty() ? nullptr : dir.c_str());
  }
  return store;
}

// Called by curl for a new TLS context. The set1 form takes a reference of its own, so freeing the
// context leaves the shared store alive.
CURLcode useTrustStore(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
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

// Returning fewer bytes than given makes curl end the transfer with CURLE_WRITE_ERROR; outcomeOf()
// tells the two deliberate cuts apart by other_status and too_large.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Not read, only drained so that the connection stays usable; a long
    // one is cut off (which closes the connection).
    t->other_status = status;
    // The limit itself still passes: with pieces of 16384 bytes, the fourth reaches 65536 and goes
    // on, the fifth makes 81920 and is cut.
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

struct HttpsGet::Worker {
  // curl keeps raw pointers to the job, its transfer and its error buffer, so a Job must not move
  // in memory while active; the lists pass unique_ptrs around instead.
  struct Job {
    std::string url;
    Abandon abandon;
    Done done;
    Clock::time_point deadline;
    Transfer transfer;
    char error[CURL_ERROR_SIZE] = {};
  };

  explicit Worker(HttpsGetOptions o) : options(std::move(o)) {
    trust = loadTrustStore(options.ca_file, options.ca_dir);
    // Shares TLS sessions and DNS answers between easy handles. It has no lock callbacks, so only
    // the worker thread may run transfers with it.
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    multi = curl_multi_init();
    const long max = static_cast<long>(options.max_connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, max);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, max);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // Started last, as run() uses the handles set up above.
    thread = std::thread([this] {
      nameThisThread("ql-geo-https");
      run();
    });
  }

  ~Worker() {
    // Joins the thread first, since it uses all that follows. The easy handles go before the share
    // they are attached to.
    stop();
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    if (trust != nullptr) X509_STORE_free(trust);
  }

  // The first call raises the flag, wakes the poll and joins; a later one returns at once. Not to
  // be called from a `done` callback on the worker, which cannot join itself.
  void stop() {
    {
      base::MutexLock lock(mu);
      if (stopping) return;
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
  }

  // Once stopping is set the worker may already have drained its lists, so a late job is ended
  // here, on the calling thread and outside the lock.
  void submit(std::unique_ptr<Job> job) {
    {
      base::MutexLock lock(mu);
      if (!stopping) {
        incoming.push_back(std::move(job));
        job = nullptr;
      }
    }
    if (job) {
      finishAbandoned(std::move(job));
      return;
    }
    // Without it the worker could sleep for up to a second before seeing the job.
    curl_multi_wakeup(multi);
  }

  static void finishAbandoned(std::unique_ptr<Job> job) {
    GetOutcome out;
    out.kind = GetOutcome::Kind::kAbandoned;
    out.error = "Get \"" + job->url + "\": context canceled";
    // Moved out so that the job, with its abandon callback, is destroyed before `done` runs.
    Done done = std::move(job->done);
    job.reset();
    done(std::move(out));
  }

  // A reused handle keeps the options set at its creation; only those below the branch change from
  // job to job. Null when curl cannot make a handle.
  CURL* easyFor(Job& job) {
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
      // A redirect never leaves TLS.
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      // No file for curl to parse at every connection: the store loaded
      // once is installed into each TLS context instead.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &useTrustStore);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust);
      curl_easy_setopt(e, CURLOPT_SHARE, share);
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      // Wait for a connection that may multiplex rather than open another.
      curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    }
    job.transfer.easy = e;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - Clock::now());
    // The wait in the queue counts: with a time-out of 10000 ms and 3000 ms spent queued, curl
    // gets 7000. At least 1, because curl takes 0 as no time-out.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    curl_easy_setopt(e, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &job.transfer);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job.error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &job);
    return e;
  }

  // Takes the job's handle out of curl (closing its connection if the
  // reply was cut short) and keeps the handle for reuse. Gives the status.
  long release(Job& job) {
    CURL* e = job.transfer.easy;
    long status = 0;
    if (e == nullptr) return status;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    long opened = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
    connections_opened.fetch_add(opened);
    curl_multi_remove_handle(multi, e);
    // The handle outlives the job, so the pointers into it are cleared.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
    job.transfer.easy = nullptr;
    return status;
  }

  GetOutcome outcomeOf(Job& job, CURLcode rc, long status) {
    GetOutcome out;
    Transfer& t = job.transfer;
    // Once a reply other than 200 has come, its status is the outcome,
    // whatever happens to the rest of its body.
    if (rc == CURLE_OK || t.other_status != 0 || (rc == CURLE_WRITE_ERROR && t.too_large)) {
      out.kind = GetOutcome::Kind::kReply;
      // A 503 whose body is cut off gives a reply with status 503, although rc is an error. An
      // oversized 200 has other_status 0 and takes `status`.
      out.status = rc == CURLE_OK || t.other_status == 0 ? status : t.other_status;
      out.body_too_large = t.too_large;
      if (out.status == 200 && !t.too_large) out.body = std::move(t.body);
      return out;
    }
    std::string cause;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        // Zero means no reply head arrived, which includes requests that expired in the queue.
        cause = status == 0
                    ? "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
                    : "context deadline exceeded (Client.Timeout exceeded while reading body)";
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        cause = "stopped after " + std::to_string(options.max_redirects) + " redirects";
        break;
      default:
        cause = job.error[0] != '\0' ? std::string(job.error) : curl_easy_strerror(rc);
    }
    out.kind = GetOutcome::Kind::kFailed;
    out.error = "Get \"" + job.url + "\": " + cause;
    return out;
  }

  // release() comes first: curl must let go of the job before it is read and destroyed.
  void finish(std::unique_ptr<Job> job, CURLcode rc) {
    long status = release(*job);
    GetOutcome out = outcomeOf(*job, rc, status);
    Done done = std::move(job->done);
    job.reset();
    done(std::move(out));
  }

  void finishActive(Job* job, CURLcode rc, bool abandoned) {
    auto it = std::find_if(active.begin(), active.end(),
                           [job](const std::unique_ptr<Job>& j) { return j.get() == job; });
    if (it == active.end()) return;
    std::unique_ptr<Job> owned = std::move(*it);
    active.erase(it);
    if (abandoned) {
      release(*owned);
      finishAbandoned(std::move(owned));
    } else {
      finish(std::move(owned), rc);
    }
  }

  // Ends requests past their deadline or abandoned by everyone waiting.
  void scan(Clock::time_point now) {
    // The index advances only when nothing was erased. Abandonment is tested first, so it wins
    // over a passed deadline.
    for (size_t i = 0; i < queued.size();) {
      Job& job = *queued[i];
      if (job.abandon && job.abandon()) {
        std::unique_ptr<Job> owned = std::move(queued[i]);
        queued.erase(queued.begin() + static_cast<long>(i));
        finishAbandoned(std::move(owned));
      } else if (now >= job.deadline) {
        std::unique_ptr<Job> owned = std::move(queued[i]);
        queued.erase(queued.begin() + static_cast<long>(i));
        finish(std::move(owned), CURLE_OPERATION_TIMEDOUT);
      } else {
        ++i;
      }
    }
    // Collected first, because finishActive() erases from `active` and would break the loop over
    // it.
    std::vector<std::pair<Job*, bool>> ended;
    for (const auto& job : active) {
      if (job->abandon && job->abandon()) {
        ended.emplace_back(job.get(), true);
      } else if (now >= job->deadline) {
        ended.emplace_back(job.get(), false);
      }
    }
    for (auto [job, abandoned] : ended) finishActive(job, CURLE_OPERATION_TIMEDOUT, abandoned);
  }

  void startQueued() {
    while (!queued.empty() && active.size() < kMaxInFlight) {
      std::unique_ptr<Job> job = std::move(queued.front());
      queued.pop_front();
      CURL* e = easyFor(*job);
      if (e == nullptr || curl_multi_add_handle(multi, e) != CURLM_OK) {
        // A handle curl refused is freed, not kept; clearing the pointer makes release() skip it.
        if (e != nullptr) curl_easy_cleanup(e);
        job->transfer.easy = nullptr;
        finish(std::move(job), CURLE_FAILED_INIT);
        continue;
      }
      active.push_back(std::move(job));
    }
  }

  void run() {
    Clock::time_point next_scan = Clock::now();
    while (true) {
      {
        base::MutexLock lock(mu);
        if (stopping) break;
        // The lock covers only this hand-over; callbacks run without it, as `done` may call get()
        // and so submit().
        for (auto& job : incoming) queued.push_back(std::move(job));
        incoming.clear();
      }
      Clock::time_point now = Clock::now();
      if (now >= next_scan) {
        scan(now);
        next_scan = now + kScanEvery;
      }
      startQueued();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Job* job = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &job);
        // Removing the handle invalidates `msg`, so its result is passed by value and `msg` is not
        // used again.
        if (job != nullptr) finishActive(job, msg->data.result, false);
      }
      startQueued();
      int wait_ms = 1000;
      if (!queued.empty() || !active.empty()) {
        auto until =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_scan - Clock::now());
        // Sleeps until the next scan: 30 ms if it is due in 30, 0 if overdue. With no work the
        // wait is 1000, cut short by a wake-up.
        wait_ms = static_cast<int>(std::clamp<long>(until.count(), 0, 1000));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    while (!active.empty()) finishActive(active.front().get(), CURLE_OK, true);
    while (!queued.empty()) {
      std::unique_ptr<Job> job = std::move(queued.front());
      queued.pop_front();
      finishAbandoned(std::move(job));
    }
    // Jobs submitted after the last hand-over. With stopping set, submit() adds no more, so one
    // swap takes them all.
    std::vector<std::unique_ptr<Job>> rest;
    {
      base::MutexLock lock(mu);
      rest.swap(incoming);
    }
    for (auto& job : rest) finishAbandoned(std::move(job));
  }

  const HttpsGetOptions options;
  std::atomic<long> connections_opened{0};
  X509_STORE* trust = nullptr;
  CURLSH* share = nullptr;
  CURLM* multi = nullptr;
  std::thread thread;
  base::Mutex mu;
  std::vector<std::unique_ptr<Job>> incoming GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  // Used by the worker thread only.
  std::deque<std::unique_ptr<Job>> queued;
  std::vector<std::unique_ptr<Job>> active;
  std::vector<CURL*> idle;
};

HttpsGet::HttpsGet(HttpsGetOptions options) {
  globalInit();
  worker_ = std::make_unique<Worker>(std::move(options));
}

HttpsGet::~HttpsGet() = default;

void HttpsGet::shutdown() { worker_->stop(); }

long HttpsGet::connectionsOpened() const { return worker_->connections_opened.load(); }

void HttpsGet::get(std::string url, Abandon abandon, Done done) {
  auto job = std::make_unique<Worker::Job>();
  job->url = std::move(url);
  job->abandon = std::move(abandon);
  job->done = std::move(done);
  job->deadline = Clock::now() + worker_->options.timeout;
  job->transfer.max_body = worker_->options.max_body;
  if (job->abandon && job->abandon()) {
    Worker::finishAbandoned(std::move(job));
    return;
  }
  worker_->submit(std::move(job));
}

}  // namespace quaylock::geo
