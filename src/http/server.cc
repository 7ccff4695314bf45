#include "http/server.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/clock.h"
#include "http/connection.h"

namespace quaylock::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// "host:port", with brackets around an IPv6 host. Built by appending: GCC 12
// warns wrongly (-Wrestrict) on chains of operator+ here.
std::string hostPort(std::string_view host, uint16_t port) {
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

// System error texts as the rest of the messages write them: lower case.
std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::function<void(const std::string&)> errorLogger(const ServerOptions& options) {
  if (options.log_error) return options.log_error;
  return [](const std::string& text) { log::line(text); };
}

}  // namespace

// Each io thread runs an io_context of its own, and connections are dealt
// out among them: the threads share no queue, so a request costs no lock
// hand-off or wake-up between threads. Handlers never block their thread
// (they await), so the number of threads is fixed. A periodic timer on the
// first io_context enforces the connections' deadlines.
class Server::Impl {
 public:
  Impl(ServerOptions options, const Router& router);
  ~Impl();

  Status bind();
  Status listen();
  uint16_t port() const;
  Status run();
  void stop();
  void shutdown(std::chrono::milliseconds grace);
  size_t openConnections() const { return connections_.size(); }
  size_t bodyMemoryUsed() const { return body_memory_.used(); }
  int threads() const;

 private:
  static ConnectionConfig makeConfig(const ServerOptions& options, const Router& router);
  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void sweep();

  // One io_context and the thread that runs it.
  struct Shard {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread thread;
  };
  void runShard(Shard& shard);

  void logAcceptError(const boost::system::error_code& ec);

  ServerOptions options_;
  BodyMemory body_memory_;
  ConnectionConfig config_;
  ConnectionSet connections_;
  // Connections live in the shards' io_contexts; the shards go before the
  // set and the configuration the connections refer to.
  std::vector<std::unique_ptr<Shard>> shards_;
  size_t next_shard_ = 0;        // used by the accept chain only
  tcp::endpoint accepted_peer_;  // filled by each accept in turn
  // On the first shard's io_context.
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_timer_;
  asio::steady_timer sweep_timer_;
  std::chrono::milliseconds accept_backoff_{0};
  // Accept errors come in runs (out of descriptors): one line a minute.
  std::chrono::steady_clock::time_point next_accept_report_{};
  size_t unreported_accept_errors_ = 0;
  std::chrono::milliseconds sweep_period_{100};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool bound_ = false;
  bool listening_ = false;
};

// One io thread per CPU the process may run on: more only take turns on the
// same core, and a connection waits a whole time slice for its thread.
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Server::Impl::Impl(ServerOptions options, const Router& router)
    : options_(std::move(options)),
      body_memory_(options_.max_body_memory),
      config_(makeConfig(options_, router)),
      shards_([this] {
        std::vector<std::unique_ptr<Shard>> shards;
        int n = options_.threads > 0 ? options_.threads : usableCpus();
        for (int i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>());
        return shards;
      }()),
      acceptor_(shards_[0]->ioc),
      accept_retry_timer_(shards_[0]->ioc),
      sweep_timer_(shards_[0]->ioc) {
  config_.body_memory = &body_memory_;
  connections_.setCaps(options_.max_connections, options_.max_connections_per_peer);
  // At the total cap the accept chain stops; the first connection to go
  // takes it up again, on the acceptor's thread.
  connections_.setOnRoom([this] {
    asio::post(shards_[0]->ioc, [this] {
      if (acceptor_.is_open()) accept();
    });
  });
}

Server::Impl::~Impl() {
  stop();
  for (auto& shard : shards_) {
    shard->ioc.stop();
    if (shard->thread.joinable()) shard->thread.join();
  }
  // The connections still queued in the shards go with them: no accept
  // is taken up again while they do.
  connections_.setOnRoom({});
}

ConnectionConfig Server::Impl::makeConfig(const ServerOptions& options, const Router& router) {
  ConnectionConfig c;
  c.router = &router;
  c.max_header_bytes = options.max_header_bytes;
  c.max_body_bytes = options.max_body_bytes;
  c.header_timeout = options.header_timeout;
  c.idle_timeout = options.idle_timeout;
  c.first_byte_timeout = options.first_byte_timeout;
  c.linger = std::chrono::milliseconds(1000);
  if (options.header_timeout.count() > 0) c.linger = std::min(c.linger, options.header_timeout);
  c.log_error = errorLogger(options);
  return c;
}

Status Server::Impl::bind() {
  if (bound_) return {};
  std::string where = "listen tcp " + hostPort(options_.host, options_.port);
  boost::system::error_code ec;
  bool dual_stack = options_.host.empty() || options_.host == "0.0.0.0";
  tcp::endpoint endpoint;
  if (dual_stack) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), options_.port);
  } else {
    asio::ip::address addr = asio::ip::make_address(options_.host, ec);
    if (ec) return fail(where + ": invalid address " + options_.host);
    endpoint = tcp::endpoint(addr, options_.port);
  }
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && dual_stack) {
    // No IPv6 on this host: IPv4 alone.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), options_.port);
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(where + ": socket: " + errorText(ec));
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dual_stack && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    acceptor_.close();
    return fail(where + ": bind: " + errorText(ec));
  }
  bound_ = true;
  return {};
}

Status Server::Impl::listen() {
  if (Status bound = bind(); !bound) return bound;
  std::string where = "listen tcp " + hostPort(options_.host, options_.port);
  boost::system::error_code ec;
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return fail(where + ": listen: " + errorText(ec));
  }
  listening_ = true;

  auto shortest = std::chrono::milliseconds(1000);
  for (auto t :
       {config_.header_timeout, config_.idle_timeout, config_.first_byte_timeout, config_.linger}) {
    if (t.count() > 0) shortest = std::min(shortest, t);
  }
  sweep_period_ = std::max(shortest / 10, std::chrono::milliseconds(5));
  accept();
  sweep();
  return {};
}

uint16_t Server::Impl::port() const {
  boost::system::error_code ec;
  tcp::endpoint local = acceptor_.local_endpoint(ec);
  return ec ? 0 : local.port();
}

Status Server::Impl::run() {
  if (!listening_) {
    if (Status s = listen(); !s) return s;
  }
  {
    std::unique_lock lock(mu_);
    if (stopped_) return {};
    for (auto& shard : shards_) {
      shard->thread = std::thread([this, s = shard.get()] { runShard(*s); });
    }
    cv_.wait(lock, [this] { return stopped_; });
  }
  for (auto& shard : shards_) {
    shard->ioc.stop();
    shard->thread.join();
  }
  return {};
}

void Server::Impl::runShard(Shard& shard) {
  for (;;) {
    try {
      shard.ioc.run();
      return;
    } catch (const std::exception& e) {
      config_.log_error(std::string("http: ") + e.what());
    } catch (...) {
      config_.log_error("http: unknown exception");
    }
  }
}

void Server::Impl::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Only tells the threads to go: stop() may run on one of them.
  for (auto& shard : shards_) shard->ioc.stop();
  cv_.notify_all();
}

void Server::Impl::shutdown(std::chrono::milliseconds grace) {
  // The acceptor belongs to the first io thread.
  asio::post(shards_[0]->ioc, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  connections_.drain();
  const auto end = std::chrono::steady_clock::now() + grace;
  while (connections_.shutIdle() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
}

int Server::Impl::threads() const { return static_cast<int>(shards_.size()); }

void Server::Impl::sweep() {
  sweep_timer_.expires_after(sweep_period_);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    connections_.sweep(monotonicMillis());
    sweep();
  });
}

void Server::Impl::accept() {
  // The new connection's socket belongs to the next io_context in turn.
  asio::io_context& context = shards_[next_shard_]->ioc;
  next_shard_ = (next_shard_ + 1) % shards_.size();
  acceptor_.async_accept(context, accepted_peer_,
                         [this](const boost::system::error_code& ec, tcp::socket socket) {
                           onAccept(ec, std::move(socket));
                         });
}

void Server::Impl::logAcceptError(const boost::system::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_accept_report_) {
    ++unreported_accept_errors_;
    return;
  }
  std::string line = "http: Accept error: " + errorText(ec) + "; retrying in " +
                     std::to_string(accept_backoff_.count()) + "ms";
  if (unreported_accept_errors_ > 0) {
    line += " (" + std::to_string(unreported_accept_errors_) + " more since the last report)";
  }
  config_.log_error(line);
  unreported_accept_errors_ = 0;
  next_accept_report_ = now + std::chrono::minutes(1);
}

void Server::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or memory, most likely: wait a little, then go on.
    accept_backoff_ = accept_backoff_.count() == 0
                          ? std::chrono::milliseconds(5)
                          : std::min(accept_backoff_ * 2, std::chrono::milliseconds(1000));
    logAcceptError(ec);
    accept_retry_timer_.expires_after(accept_backoff_);
    accept_retry_timer_.async_wait([this](const boost::system::error_code& wait_ec) {
      if (!wait_ec) accept();
    });
    return;
  }
  accept_backoff_ = std::chrono::milliseconds(0);
  // Taken before the next accept, which may fill accepted_peer_ at once.
  const tcp::endpoint peer = accepted_peer_;
  const asio::ip::address address = peer.address();
  const std::array<uint8_t, 16> bytes =
      address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                      : address.to_v6().to_bytes();
  const bool exempt = options_.exempt_peer && options_.exempt_peer(bytes);
  const PeerKey key = peerKeyOf(bytes);
  bool full = false;
  const bool admitted = connections_.admit(key, exempt, &full);
  // At the total cap no accept is pending until a connection goes.
  if (!full) accept();
  if (!admitted) return;  // its client holds its cap: the socket closes here
  // The connection is made and runs on the thread of its own io_context:
  // at once when that is this thread's, else queued there.
  auto executor = socket.get_executor();
  asio::dispatch(executor, [this, socket = std::move(socket), peer, key, exempt]() mutable {
    std::make_shared<Connection>(std::move(socket), peer, config_, connections_, key, exempt)
        ->start();
  });
}

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {}

Server::~Server() = default;

Status Server::bind() { return impl_->bind(); }
Status Server::listen() { return impl_->listen(); }
uint16_t Server::port() const { return impl_->port(); }
Status Server::run() { return impl_->run(); }
void Server::stop() { impl_->stop(); }
void Server::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }
int Server::threads() const { return impl_->threads(); }

size_t Server::openConnections() const { return impl_->openConnections(); }
size_t Server::bodyMemoryUsed() const { return impl_->bodyMemoryUsed(); }

}  // namespace quaylock::http
