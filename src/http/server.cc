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
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_name.h"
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
  uint16_t port(size_t i) const;
  Status run();
  void stop();
  void shutdown(std::chrono::milliseconds grace);
  void requestShutdown(std::chrono::milliseconds grace);
  size_t openConnections() const { return connections_.size(); }
  size_t idleConnections() const { return connections_.idle(); }
  size_t bodyMemoryUsed() const { return body_memory_.used(); }
  int threads() const;

 private:
  static ConnectionConfig makeConfig(const ServerOptions& options, const Router& router);

  // One listening socket and its accept chain, on the first shard's
  // io_context like the rest of the accepting.
  struct Listener {
    Listener(asio::io_context& ioc, ListenAddress address_in)
        : address(std::move(address_in)), acceptor(ioc), retry_timer(ioc) {}
    ListenAddress address;
    tcp::acceptor acceptor;
    tcp::endpoint accepted_peer;  // filled by each accept in turn
    asio::steady_timer retry_timer;
    std::chrono::milliseconds backoff{0};
    // At the total cap no accept is pending until a connection goes. Each
    // address's chain stops at the first connection it finds no room for,
    // so the count may pass the cap by one for each address.
    bool waiting_for_room = false;
  };
  Status bindOne(Listener& listener);
  void accept(Listener& listener);
  void onAccept(Listener& listener, const boost::system::error_code& ec, tcp::socket socket);
  void closeListeners();
  void sweep();

  // One io_context and the thread that runs it.
  struct Shard {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread thread;
  };
  void runShard(Shard& shard);

  void logAcceptError(const boost::system::error_code& ec, std::chrono::milliseconds backoff);

  ServerOptions options_;
  BodyMemory body_memory_;
  ConnectionConfig config_;
  ConnectionSet connections_;
  // Connections live in the shards' io_contexts; the shards go before the
  // set and the configuration the connections refer to.
  std::vector<std::unique_ptr<Shard>> shards_;
  size_t next_shard_ = 0;  // used by the accept chains only
  // On the first shard's io_context.
  std::vector<std::unique_ptr<Listener>> listeners_;
  asio::steady_timer sweep_timer_;
  // Accept errors come in runs (out of descriptors): one line a minute.
  std::chrono::steady_clock::time_point next_accept_report_{};
  size_t unreported_accept_errors_ = 0;
  std::chrono::milliseconds sweep_period_{100};

  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  // Set by requestShutdown(): the grace run() gives once woken.
  std::optional<std::chrono::milliseconds> shutdown_grace_ GUARDED_BY(mu_);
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
      sweep_timer_(shards_[0]->ioc) {
  if (options_.addresses.empty()) options_.addresses.push_back({options_.host, options_.port});
  for (const ListenAddress& address : options_.addresses) {
    listeners_.push_back(std::make_unique<Listener>(shards_[0]->ioc, address));
  }
  config_.body_memory = &body_memory_;
  connections_.setCaps(options_.max_connections, options_.max_connections_per_peer);
  // At the total cap the accept chains stop; the first connection to go
  // takes them up again, on the acceptors' thread.
  connections_.setOnRoom([this] {
    asio::post(shards_[0]->ioc, [this] {
      for (auto& listener : listeners_) {
        if (!listener->waiting_for_room || !listener->acceptor.is_open()) continue;
        listener->waiting_for_room = false;
        accept(*listener);
      }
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
  // Never longer than a kept-alive connection may wait.
  c.first_byte_timeout = options.first_byte_timeout;
  if (options.idle_timeout.count() > 0 &&
      (c.first_byte_timeout.count() <= 0 || options.idle_timeout < c.first_byte_timeout)) {
    c.first_byte_timeout = options.idle_timeout;
  }
  c.linger = std::chrono::milliseconds(1000);
  if (options.header_timeout.count() > 0) c.linger = std::min(c.linger, options.header_timeout);
  c.log_error = errorLogger(options);
  return c;
}

Status Server::Impl::bind() {
  if (bound_) return {};
  for (auto& listener : listeners_) {
    if (Status bound = bindOne(*listener); !bound) {
      closeListeners();
      return bound;
    }
  }
  bound_ = true;
  return {};
}

Status Server::Impl::bindOne(Listener& listener) {
  const ListenAddress& address = listener.address;
  tcp::acceptor& acceptor = listener.acceptor;
  std::string where = "listen tcp " + hostPort(address.host, address.port);
  boost::system::error_code ec;
  bool any_v4 = address.host.empty() || address.host == "0.0.0.0";
  bool dual_stack = any_v4 || address.host == "::";
  tcp::endpoint endpoint;
  if (any_v4) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), address.port);
  } else {
    asio::ip::address addr = asio::ip::make_address(address.host, ec);
    if (ec) return fail(where + ": invalid address " + address.host);
    endpoint = tcp::endpoint(addr, address.port);
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec && any_v4) {
    // No IPv6 on this host: IPv4 alone.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), address.port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(where + ": socket: " + errorText(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dual_stack && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return fail(where + ": bind: " + errorText(ec));
  }
  return {};
}

void Server::Impl::closeListeners() {
  boost::system::error_code ec;
  for (auto& listener : listeners_) listener->acceptor.close(ec);
}

Status Server::Impl::listen() {
  if (Status bound = bind(); !bound) return bound;
  for (auto& listener : listeners_) {
    boost::system::error_code ec;
    listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      closeListeners();
      return fail("listen tcp " + hostPort(listener->address.host, listener->address.port) +
                  ": listen: " + errorText(ec));
    }
  }
  listening_ = true;

  auto shortest = std::chrono::milliseconds(1000);
  for (auto t :
       {config_.header_timeout, config_.idle_timeout, config_.first_byte_timeout, config_.linger}) {
    if (t.count() > 0) shortest = std::min(shortest, t);
  }
  sweep_period_ = std::max(shortest / 10, std::chrono::milliseconds(5));
  for (auto& listener : listeners_) accept(*listener);
  sweep();
  return {};
}

uint16_t Server::Impl::port(size_t i) const {
  if (i >= listeners_.size()) return 0;
  boost::system::error_code ec;
  tcp::endpoint local = listeners_[i]->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

Status Server::Impl::run() {
  if (!listening_) {
    if (Status s = listen(); !s) return s;
  }
  std::optional<std::chrono::milliseconds> grace;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return {};
    for (auto& shard : shards_) {
      shard->thread = std::thread([this, s = shard.get()] { runShard(*s); });
    }
    while (!stopped_ && !shutdown_grace_) cv_.wait(mu_);
    if (!stopped_) grace = shutdown_grace_;
  }
  // Asked for by requestShutdown(), which must not wait: drained here.
  if (grace) shutdown(*grace);
  for (auto& shard : shards_) {
    shard->ioc.stop();
    shard->thread.join();
  }
  return {};
}

void Server::Impl::runShard(Shard& shard) {
  nameThisThread(options_.thread_name);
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
  base::MutexLock lock(mu_);
  stopped_ = true;
  // Only tells the threads to go: stop() may run on one of them.
  for (auto& shard : shards_) shard->ioc.stop();
  cv_.notify_all();
}

void Server::Impl::shutdown(std::chrono::milliseconds grace) {
  // The acceptors belong to the first io thread.
  asio::post(shards_[0]->ioc, [this] { closeListeners(); });
  connections_.drain();
  const auto end = std::chrono::steady_clock::now() + grace;
  while (connections_.shutIdle() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
}

void Server::Impl::requestShutdown(std::chrono::milliseconds grace) {
  {
    base::MutexLock lock(mu_);
    if (!shutdown_grace_) shutdown_grace_ = grace;
  }
  cv_.notify_all();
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

void Server::Impl::accept(Listener& listener) {
  // The new connection's socket belongs to the next io_context in turn.
  asio::io_context& context = shards_[next_shard_]->ioc;
  next_shard_ = (next_shard_ + 1) % shards_.size();
  listener.acceptor.async_accept(
      context, listener.accepted_peer,
      [this, &listener](const boost::system::error_code& ec, tcp::socket socket) {
        onAccept(listener, ec, std::move(socket));
      });
}

void Server::Impl::logAcceptError(const boost::system::error_code& ec,
                                  std::chrono::milliseconds backoff) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_accept_report_) {
    ++unreported_accept_errors_;
    return;
  }
  std::string line = "http: Accept error: " + errorText(ec) + "; retrying in " +
                     std::to_string(backoff.count()) + "ms";
  if (unreported_accept_errors_ > 0) {
    line += " (" + std::to_string(unreported_accept_errors_) + " more since the last report)";
  }
  config_.log_error(line);
  unreported_accept_errors_ = 0;
  next_accept_report_ = now + std::chrono::minutes(1);
}

void Server::Impl::onAccept(Listener& listener, const boost::system::error_code& ec,
                            tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors or memory, most likely: wait a little, then go on.
    listener.backoff = listener.backoff.count() == 0
                           ? std::chrono::milliseconds(5)
                           : std::min(listener.backoff * 2, std::chrono::milliseconds(1000));
    logAcceptError(ec, listener.backoff);
    listener.retry_timer.expires_after(listener.backoff);
    listener.retry_timer.async_wait([this, &listener](const boost::system::error_code& wait_ec) {
      if (!wait_ec) accept(listener);
    });
    return;
  }
  listener.backoff = std::chrono::milliseconds(0);
  // Taken before the next accept, which may fill accepted_peer at once.
  const tcp::endpoint peer = listener.accepted_peer;
  const asio::ip::address address = peer.address();
  const std::array<uint8_t, 16> bytes =
      address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                      : address.to_v6().to_bytes();
  const bool exempt = options_.exempt_peer && options_.exempt_peer(bytes);
  const PeerKey key = peerKeyOf(bytes);
  bool full = false;
  const bool admitted = connections_.admit(key, exempt, &full);
  // At the total cap no accept is pending until a connection goes.
  if (full) {
    listener.waiting_for_room = true;
  } else {
    accept(listener);
  }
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
uint16_t Server::port(size_t i) const { return impl_->port(i); }
Status Server::run() { return impl_->run(); }
void Server::stop() { impl_->stop(); }
void Server::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }
void Server::requestShutdown(std::chrono::milliseconds grace) { impl_->requestShutdown(grace); }

int Server::threads() const { return impl_->threads(); }

size_t Server::openConnections() const { return impl_->openConnections(); }
size_t Server::idleConnections() const { return impl_->idleConnections(); }
size_t Server::bodyMemoryUsed() const { return impl_->bodyMemoryUsed(); }

}  // namespace quaylock::http
