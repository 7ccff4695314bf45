// The HTTP/1.1 server: asynchronous connections with keep-alive, served by a
// fixed number of io threads. Handlers are coroutines on those threads and
// await whatever they wait for, so a handler waiting on slow work never
// delays others and never holds a thread.
#ifndef QUAYLOCK_HTTP_SERVER_H_
#define QUAYLOCK_HTTP_SERVER_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/router.h"

namespace quaylock::http {

// An IP address literal (IPv6 without brackets) and a port; port 0 takes a
// free one. "0.0.0.0", "::" and "" listen on every interface, IPv4 and IPv6.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

struct ServerOptions {
  // Host and port to listen on; host "0.0.0.0" listens dual-stack.
  std::string host = "0.0.0.0";
  uint16_t port = 7300;
  // When not empty, the addresses to listen on instead of host and port,
  // all served alike; the connection caps count across all of them.
  std::vector<ListenAddress> addresses;
  size_t max_header_bytes = 64 * 1024;  // larger: 431
  // No route's body may be larger (413); each route has its own limit too,
  // decided from the request's head (Router::add).
  size_t max_body_bytes = 1024 * 1024;
  // Connections at once (0: no cap): at the cap the server stops accepting
  // until one closes. Connections at once from one client address, an IPv6
  // one by its /64 (0: no cap): more are closed as soon as they are
  // accepted. Peers for which `exempt_peer` (given the address in its
  // 16-byte form, IPv4 as ::ffff:a.b.c.d) answers true have no cap of their
  // own, and a share of the body memory kept for them; it is asked on the
  // accepting thread for every connection, so it must be cheap.
  size_t max_connections = 0;
  size_t max_connections_per_peer = 0;
  std::function<bool(const std::array<uint8_t, 16>&)> exempt_peer;
  // Bytes of request bodies held at once across all connections (0: no
  // cap); a body that finds no room is answered 503 and its connection
  // closed.
  size_t max_body_memory = 0;
  // Time to receive a whole request once its first byte has come in, and
  // time a kept-alive connection may wait for the next request (also the
  // limit on sending one reply). Zero: no limit.
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds idle_timeout{300'000};
  // Time a new connection may take to send its first byte.
  std::chrono::milliseconds first_byte_timeout{10'000};
  // io threads, each with its own share of the connections; 0 means one per
  // CPU this process may run on.
  int threads = 0;
  // The io threads' name, as the system shows it (at most 15 bytes).
  const char* thread_name = "ql-io";
  // Where unexpected failures (a handler that threw) are reported.
  std::function<void(const std::string&)> log_error;
};

class Server {
 public:
  Server(ServerOptions options, const Router& router);
  ~Server();

  // Binds the addresses, without taking connections yet; binds none when
  // one fails. The error message says which one and what failed, as in
  // "listen tcp 0.0.0.0:80: bind: address already in use".
  Status bind();
  // Binds (unless bind() was called) and takes connections.
  Status listen();
  // The port bound for the first address, or for the i-th (useful when
  // listening on port 0); 0 before bind().
  uint16_t port(size_t i = 0) const;
  // Serves on the server's own threads until stop() (listening first if listen()
  // was not called); the calling thread only waits. Returns an error only
  // when listening fails. A server runs once.
  Status run();
  // Makes run() return. Safe from any thread, handlers included, and before
  // run() (which then returns at once). Handlers still waiting are dropped
  // with the server.
  void stop();

  // Stops gracefully: stops accepting, closes connections that wait for a
  // request, lets the requests under way finish (their connections close
  // after the reply) for up to `grace`, then stop(). Blocks until then; call
  // it from a thread that is not one of the server's.
  void shutdown(std::chrono::milliseconds grace);
  // The same, done by the thread in run(); returns at once, so it may be
  // called from where nothing may wait (a signal's thread). A stop() or
  // shutdown() already under way goes on as it was.
  void requestShutdown(std::chrono::milliseconds grace);

  // Threads running the I/O.
  int threads() const;
  // Connections open now, and those of them waiting for a request (which a
  // newcomer at the total cap may take the place of).
  size_t openConnections() const;
  size_t idleConnections() const;
  // Bytes of request bodies held now.
  size_t bodyMemoryUsed() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_SERVER_H_
