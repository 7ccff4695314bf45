// HTTPS GET requests on libcurl for the geolocation client. One worker
// thread drives every transfer through a curl multi handle and reports each
// outcome through a callback; nobody waits on a thread.
//
// Connections are shared and kept alive: HTTP/2 streams share one
// connection where the service offers it, HTTP/1.1 connections are reused,
// and at most `max_connections` are open at once. The trusted certificates
// are loaded once, when the client is made, and every connection verifies
// against that one store; TLS sessions are resumed across connections.
// Each request has a deadline counted from its start, queued or in flight.
#ifndef QUAYLOCK_GEO_HTTPS_GET_H_
#define QUAYLOCK_GEO_HTTPS_GET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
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
  std::chrono::milliseconds timeout{10000};  // from the request's start, queued or not
  long max_redirects = 10;
  // Trusted CA certificates instead of the system store (empty: system).
  std::string ca_file;
  std::string ca_dir;
  size_t max_body = 1 << 20;
  size_t max_connections = 32;
};

class HttpsGet {
 public:
  // Called once, on the worker thread.
  using Done = std::function<void(GetOutcome)>;
  // Polled on the worker thread while the request waits; true stops it (a
  // request still queued then never goes out).
  using Abandon = std::function<bool()>;

  explicit HttpsGet(HttpsGetOptions options);
  // Stops the worker; requests not yet finished end as abandoned.
  ~HttpsGet();
  HttpsGet(const HttpsGet&) = delete;
  HttpsGet& operator=(const HttpsGet&) = delete;

  void get(std::string url, Abandon abandon, Done done);

  // Ends every request as abandoned and stops the worker; later requests
  // end at once, abandoned.
  void shutdown();

  // Connections opened so far.
  long connectionsOpened() const;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_HTTPS_GET_H_
