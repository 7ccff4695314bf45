// The HTTP/1.1 server: asynchronous connections with keep-alive, handlers run
// on an elastic pool of threads so that a handler blocked on slow work never
// delays others.
#ifndef QUAYLOCK_HTTP_SERVER_H_
#define QUAYLOCK_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"

namespace quaylock::http {

struct ServerOptions {
  // Host and port to listen on; host "0.0.0.0" listens dual-stack.
  std::string host = "0.0.0.0";
  uint16_t port = 7300;
  size_t max_header_bytes = 64 * 1024;  // larger: 431
  size_t max_body_bytes = 1024 * 1024;  // larger: 413
  std::chrono::seconds header_timeout{30};
  std::chrono::seconds idle_timeout{300};
  int base_threads = 2;   // threads always running
  int max_threads = 4096; // cap of the elastic pool
  // Where unexpected failures (a handler that threw) are reported.
  std::function<void(const std::string&)> log_error;
};

class Server {
 public:
  Server(ServerOptions options, const Router& router);
  ~Server();

  // Binds and listens. The error message says what failed.
  Status listen();
  // The bound port (useful when listening on port 0).
  uint16_t port() const;
  // Serves until stop(); returns an error only when serving fails.
  Status run();
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_SERVER_H_
