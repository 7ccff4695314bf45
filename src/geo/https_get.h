// HTTPS GET requests on libcurl, with connections kept open between
// requests. One worker thread drives every transfer through a curl multi
// handle; callers wait for their own transfer and can abandon it half-way
// when nobody waits for its result any more.
//
// One thread rather than one per caller: a burst of lookups that each need a
// new TLS connection then costs one thread's CPU, and never crowds out the
// threads that serve requests needing no lookup.
#ifndef QUAYLOCK_GEO_HTTPS_GET_H_
#define QUAYLOCK_GEO_HTTPS_GET_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quaylock::geo {

struct GetOutcome {
  enum class Kind {
    kReply,      // a final reply arrived (status set; body read when status is 200)
    kFailed,     // no reply: connection, TLS, redirect or time-out failure
    kAbandoned,  // stopped because `abandon` answered true
  };
  Kind kind = Kind::kFailed;
  long status = 0;
  std::string body;
  bool body_too_large = false;  // a 200 reply whose body exceeds the limit
  std::string error;            // kFailed / kAbandoned: `Get "<url>": <cause>`
};

struct HttpsGetOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout{10000};  // the whole exchange, redirects included
  long max_redirects = 10;
  // Trusted CA certificates instead of the system store (empty: system).
  std::string ca_file;
  std::string ca_dir;
  size_t max_body = 1 << 20;
};

class HttpsGet {
 public:
  explicit HttpsGet(HttpsGetOptions options);
  ~HttpsGet();
  HttpsGet(const HttpsGet&) = delete;
  HttpsGet& operator=(const HttpsGet&) = delete;

  // Sends the request and waits for the reply. `abandon` is polled often
  // (every few tens of milliseconds) from the calling thread.
  GetOutcome get(const std::string& url, const std::function<bool()>& abandon);

 private:
  struct Job;
  struct Worker;

  HttpsGetOptions options_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_HTTPS_GET_H_
