#include "geo/https_get.h"

#include <curl/curl.h>

#include <array>
#include <cstring>

namespace quaylock::geo {
namespace {

// Idle handles kept for reuse; each keeps its own open connections (libcurl
// cannot share one connection cache between threads).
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

struct HttpsGet::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

// DNS answers and TLS sessions are shared by all handles.
struct HttpsGet::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

HttpsGet::HttpsGet(HttpsGetOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  globalInit();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpsGet::~HttpsGet() {
  for (Handle* h : idle_) {
    curl_easy_cleanup(h->easy);
    curl_multi_cleanup(h->multi);
    delete h;
  }
  curl_share_cleanup(shared_->share);
}

HttpsGet::Handle* HttpsGet::acquire() {
  {
    std::lock_guard lock(idle_mu_);
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  auto* h = new Handle;
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (h->easy == nullptr || h->multi == nullptr) {
    if (h->easy != nullptr) curl_easy_cleanup(h->easy);
    if (h->multi != nullptr) curl_multi_cleanup(h->multi);
    delete h;
    return nullptr;
  }
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, options_.ca_dir.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->error);
  return h;
}

void HttpsGet::release(Handle* h) {
  {
    std::lock_guard lock(idle_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h->easy);
  curl_multi_cleanup(h->multi);
  delete h;
}

GetOutcome HttpsGet::get(const std::string& url, const std::function<bool()>& abandon) {
  GetOutcome out;
  auto failWith = [&](GetOutcome::Kind kind, std::string_view cause) {
    out.kind = kind;
    out.error = "Get \"" + url + "\": " + std::string(cause);
    return out;
  };
  if (abandon && abandon()) return failWith(GetOutcome::Kind::kAbandoned, "context canceled");

  Handle* h = acquire();
  if (h == nullptr) return failWith(GetOutcome::Kind::kFailed, "cannot create HTTP client");

  Transfer t;
  t.easy = h->easy;
  t.max_body = options_.max_body;
  h->error[0] = '\0';
  curl_easy_setopt(h->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h->easy, CURLOPT_WRITEDATA, &t);

  bool abandoned = false;
  CURLcode rc = CURLE_OK;
  if (CURLMcode mc = curl_multi_add_handle(h->multi, h->easy); mc != CURLM_OK) {
    rc = CURLE_FAILED_INIT;
  } else {
    while (true) {
      int running = 0;
      if (curl_multi_perform(h->multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (abandon && abandon()) {
        abandoned = true;
        break;
      }
      curl_multi_poll(h->multi, nullptr, 0, kPollMillis, nullptr);
    }
    curl_multi_remove_handle(h->multi, h->easy);
  }

  long status = 0;
  curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
  std::string detail = h->error;
  release(h);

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
