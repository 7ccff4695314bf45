// In-process server and a raw-socket client for the HTTP server tests: the
// client writes exactly the bytes a test gives it and reads replies back.
#ifndef QUAYLOCK_TESTS_HTTP_TEST_CLIENT_H_
#define QUAYLOCK_TESTS_HTTP_TEST_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace quaylock::http::testing {

// Options for a test server on a free loopback port.
inline ServerOptions testOptions(std::string host = "127.0.0.1") {
  ServerOptions o;
  o.host = std::move(host);
  o.port = 0;
  return o;
}

// A server served by a background thread, stopped when the test ends.
class RunningServer {
 public:
  explicit RunningServer(const Router& router, ServerOptions options = testOptions())
      : server_(std::make_unique<Server>(std::move(options), router)) {
    auto status = server_->listen();
    if (!status) {
      error_ = status.error().message;
      return;
    }
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~RunningServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  const std::string& error() const { return error_; }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string error_;
};

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, names without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::nullopt;
  }
  size_t count(std::string_view name) const {
    size_t c = 0;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) ++c;
    }
    return c;
  }
};

// One TCP connection; every read gives up after `timeout`, so a server that
// does not answer fails the test instead of hanging it.
class Client {
 public:
  // `source`: the IPv4 address to connect from (any of 127/8 is this host's).
  Client(const std::string& host, uint16_t port,
         std::chrono::milliseconds timeout = std::chrono::seconds(10),
         const std::string& source = "")
      : timeout_(timeout) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply; the body is read by Content-Length unless `head`.
  // nullopt when the connection ends or times out first.
  std::optional<Reply> read(bool head = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string_view block(pending_.data(), end);
    size_t line_end = block.find("\r\n");
    std::string_view status_line = block.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    status_line_ = std::string(status_line);
    while (line_end != std::string_view::npos) {
      block.remove_prefix(line_end + 2);
      line_end = block.find("\r\n");
      std::string_view line = block.substr(0, line_end);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pending_.erase(0, end + 4);
    size_t length = 0;
    if (auto cl = r.header("Content-Length"); cl && !head) length = std::stoul(*cl);
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // Sends a request and reads its reply.
  std::optional<Reply> roundTrip(std::string_view request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return read(head);
  }

  // True once the server has closed the connection (read gives end of
  // stream or a reset) within the timeout; bytes before that are dropped.
  bool closedByServer() {
    pending_.clear();
    for (;;) {
      int got = readSome();
      if (got <= 0) return got == 0;
      pending_.clear();
    }
  }

  const std::string& statusLine() const { return status_line_; }
  const std::string& pending() const { return pending_; }

 private:
  // >0 bytes read, 0 end of stream or reset, -1 timeout.
  int readSome() {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready <= 0) return -1;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    pending_.append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
  bool fill() { return readSome() > 0; }

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::milliseconds timeout_;
  std::string pending_;
  std::string status_line_;
};

// A GET with the given target and extra header lines (each ending "\r\n").
inline std::string get(std::string_view target, std::string_view extra = "") {
  std::string r = "GET ";
  r.append(target).append(" HTTP/1.1\r\nHost: test\r\n").append(extra).append("\r\n");
  return r;
}

}  // namespace quaylock::http::testing

#endif  // QUAYLOCK_TESTS_HTTP_TEST_CLIENT_H_
