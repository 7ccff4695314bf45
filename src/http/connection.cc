#include "http/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <span>

#include "http/clock.h"
#include "http/wire.h"

namespace quaylock::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr size_t kReadSize = 8 * 1024;
// A body buffer grown past this is given back after its request: the memory
// bodies share counts only requests under way.
constexpr size_t kKeepBodyCapacity = 16 * 1024;
// A closing connection reads and drops at most this much before it gives up.
constexpr size_t kMaxLingerBytes = 1024 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Requests served back to back on one connection before others get a turn.
constexpr int kRequestsPerTurn = 16;
// Spare buffers a thread keeps for its next connections, and the largest
// buffer worth keeping; a reply or request above it was a rare one.
constexpr size_t kSpareBuffers = 64;
constexpr size_t kKeepBufferCapacity = 64 * 1024;
// A reply that surely fits in one TCP segment.
constexpr size_t kOneSegment = 1200;
// The most of a reply written at once: a large reply goes out in slices,
// and the thread's other connections are served between them (the
// asynchronous write that follows the first slice takes 64 KiB at a time).
constexpr size_t kWriteSlice = 64 * 1024;

// The spare buffers of this thread's closed connections.
thread_local std::vector<std::unique_ptr<ConnectionBuffers>> spare_buffers;

std::unique_ptr<ConnectionBuffers> takeBuffers() {
  if (spare_buffers.empty()) return std::make_unique<ConnectionBuffers>();
  std::unique_ptr<ConnectionBuffers> b = std::move(spare_buffers.back());
  spare_buffers.pop_back();
  return b;
}

void giveBackBuffers(std::unique_ptr<ConnectionBuffers> b) {
  if (spare_buffers.size() >= kSpareBuffers || b->input.capacity() > kKeepBufferCapacity ||
      b->data.arena.capacity() > kKeepBufferCapacity ||
      b->data.body.capacity() > kKeepBodyCapacity ||
      b->response.body().capacity() > kKeepBufferCapacity ||
      b->head.capacity() > kKeepBufferCapacity) {
    return;
  }
  // The rest is reset for every request anyway.
  b->input.clear();
  b->request.setContext(Context());  // lets go of the connection's Peer
  spare_buffers.push_back(std::move(b));
}

// Writes "a.b.c.d:port" for IPv4 peers, also those on a dual-stack socket,
// and "[v6]:port" for IPv6 peers; answers the length. IPv4 is written by
// hand: the library's address text goes through sprintf, which costs as
// much as a whole short request.
size_t formatPeer(const asio::ip::tcp::endpoint& peer, std::span<char> out) {
  asio::ip::address addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  size_t n = 0;
  auto put = [&](char c) {
    if (n < out.size()) out[n++] = c;
  };
  auto number = [&](unsigned value) {
    n = static_cast<size_t>(std::to_chars(out.data() + n, out.data() + out.size(), value).ptr -
                            out.data());
  };
  if (addr.is_v4()) {
    const asio::ip::address_v4::bytes_type bytes = addr.to_v4().to_bytes();
    number(bytes[0]);
    for (size_t i = 1; i < bytes.size(); ++i) {
      put('.');
      number(bytes[i]);
    }
  } else {
    // At most 45 characters and a zone of at most 16: it fits.
    const std::string text = addr.to_string();
    put('[');
    n += text.copy(out.data() + n, std::min(text.size(), out.size() - 9));
    put(']');
  }
  put(':');
  number(peer.port());
  return n;
}

}  // namespace

// What a request's Context looks at. Shared with the Context, which may be
// copied and outlive the connection: once the connection is gone, the
// request counts as cancelled and the (possibly reused) descriptor is never
// touched again.
struct Connection::Peer {
  base::Mutex mu;
  int fd;
  bool open GUARDED_BY(mu) = true;

  explicit Peer(int f) : fd(f) {}

  bool gone() {
    base::MutexLock lock(mu);
    if (!open) return true;
    char c;
    ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return false;
    if (r == 0) return true;  // orderly close
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  void close() {
    base::MutexLock lock(mu);
    open = false;
  }
};

PeerKey peerKeyOf(const std::array<uint8_t, 16>& peer) {
  PeerKey key{peer};
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped.begin(), kMapped.end(), peer.begin())) {
    std::fill(key.bytes.begin() + 8, key.bytes.end(), uint8_t{0});
  }
  return key;
}

size_t ConnectionSet::PeerKeyHash::operator()(const PeerKey& k) const {
  uint64_t high = 0, low = 0;
  std::memcpy(&high, k.bytes.data(), 8);
  std::memcpy(&low, k.bytes.data() + 8, 8);
  return std::hash<uint64_t>{}(high * 0x9e3779b97f4a7c15ULL ^ low);
}

bool ConnectionSet::admit(const PeerKey& key, bool exempt, bool* full) {
  base::MutexLock lock(mu_);
  *full = false;
  // Exempt peers are neither capped nor ever closed to make room.
  if (!exempt) {
    auto [it, added] = by_peer_.try_emplace(key, 0);
    if (per_peer_cap_ > 0 && it->second >= per_peer_cap_) return false;  // nothing was counted
    if (total_cap_ > 0 && admitted_ >= total_cap_ + kOverCap) {
      if (added) by_peer_.erase(it);
      waitForRoomLocked(total_cap_ + kOverCap);
      *full = true;
      return false;
    }
    ++it->second;
  }
  ++admitted_;
  if (total_cap_ > 0 && admitted_ > total_cap_) {
    // At the cap a newcomer takes the place of the newest idle connection
    // of the client holding the most, so that one client's idle flood can
    // never lock out frps, Caddy or anyone else. The one closed goes at
    // once, so the count stays within a few of the cap; with nothing to
    // close, accepting waits for a connection to go.
    if (!closeOneIdleLocked()) {
      waitForRoomLocked(total_cap_);  // only a connection going makes room
      *full = true;
    } else if (admitted_ >= total_cap_ + kOverCap) {
      waitForRoomLocked(total_cap_ + kOverCap);  // until those closed have gone
      *full = true;
    }
  }
  return true;
}

void ConnectionSet::waitForRoomLocked(size_t below) {
  waiting_for_room_ = true;
  resume_below_ = below;
}

bool ConnectionSet::closeOneIdleLocked() {
  Connection* chosen = nullptr;
  size_t most = 0;
  // The list runs newest first: of the heaviest client's idle connections,
  // the first met is its newest.
  for (Connection* c = head_; c != nullptr; c = c->next_) {
    if (c->exempt_ || c->phase_.load(std::memory_order_relaxed) != Connection::kIdle) continue;
    auto it = by_peer_.find(c->key_);
    if (it == by_peer_.end() || it->second <= most) continue;
    most = it->second;
    chosen = c;
  }
  if (chosen == nullptr) return false;
  uint8_t idle = Connection::kIdle;
  // Only if it did not take up a request meanwhile; it is not chosen twice.
  if (!chosen->phase_.compare_exchange_strong(idle, Connection::kClosing)) return false;
  ::shutdown(chosen->fd_, SHUT_RDWR);
  return true;
}

void ConnectionSet::release(const PeerKey& key, bool exempt) {
  bool room = false;
  {
    base::MutexLock lock(mu_);
    if (!exempt) {
      auto it = by_peer_.find(key);
      if (it != by_peer_.end() && --it->second == 0) by_peer_.erase(it);
    }
    --admitted_;
    if (waiting_for_room_ && admitted_ < resume_below_) {
      waiting_for_room_ = false;
      room = true;
    }
  }
  if (room && on_room_) on_room_();
}

size_t ConnectionSet::admitted() const {
  base::MutexLock lock(mu_);
  return admitted_;
}

void ConnectionSet::add(Connection* c) {
  base::MutexLock lock(mu_);
  c->prev_ = nullptr;
  c->next_ = head_;
  if (head_ != nullptr) head_->prev_ = c;
  head_ = c;
  ++size_;
}

size_t ConnectionSet::size() const {
  base::MutexLock lock(mu_);
  return size_;
}

size_t ConnectionSet::idle() const {
  base::MutexLock lock(mu_);
  size_t n = 0;
  for (Connection* c = head_; c != nullptr; c = c->next_) {
    n += c->phase_.load(std::memory_order_relaxed) == Connection::kIdle ? 1 : 0;
  }
  return n;
}

void ConnectionSet::remove(Connection* c) {
  base::MutexLock lock(mu_);
  if (c->prev_ != nullptr) {
    c->prev_->next_ = c->next_;
  } else if (head_ == c) {
    head_ = c->next_;
  } else {
    return;  // not in the set
  }
  if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
  --size_;
}

void ConnectionSet::sweep(int64_t now_ms) {
  base::MutexLock lock(mu_);
  for (Connection* c = head_; c != nullptr; c = c->next_) {
    int64_t deadline = c->deadline_ms_.load(std::memory_order_relaxed);
    if (deadline == 0 || deadline > now_ms) continue;
    // Only if the connection did not move on meanwhile. The descriptor is
    // still open: a connection leaves the set before it closes its socket.
    if (c->deadline_ms_.compare_exchange_strong(deadline, 0)) ::shutdown(c->fd_, SHUT_RDWR);
  }
}

size_t ConnectionSet::shutIdle() {
  base::MutexLock lock(mu_);
  size_t busy = 0;
  for (Connection* c = head_; c != nullptr; c = c->next_) {
    uint8_t phase = c->phase_.load(std::memory_order_relaxed);
    if (phase == Connection::kBusy) {
      ++busy;
    } else if (phase == Connection::kIdle) {
      // A request that arrives in this moment is dropped unanswered, as on
      // any keep-alive connection closed by a server; clients retry it.
      ::shutdown(c->fd_, SHUT_RDWR);
    }
  }
  return busy;
}

Connection::Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                       const ConnectionConfig& config, ConnectionSet& set, const PeerKey& key,
                       bool exempt)
    : socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      remote_addr_(remote_text_.data(), formatPeer(peer, remote_text_)),
      config_(config),
      set_(set),
      key_(key),
      exempt_(exempt),
      peer_(std::make_shared<Peer>(fd_)),
      body_limit_([this](std::string_view method, std::string_view target) {
        return config_.router->bodyLimit(method, target, &head_route_);
      }),
      buffers_(takeBuffers()),
      buffer_(buffers_->input),
      data_(buffers_->data),
      request_(buffers_->request),
      response_(buffers_->response),
      head_(buffers_->head) {}

Connection::~Connection() {
  set_.remove(this);
  peer_->close();
  parser_.reset();  // it refers to data_
  giveBackBuffers(std::move(buffers_));
  // Closed before the set hears of the room it leaves.
  boost::system::error_code ec;
  socket_.close(ec);
  set_.release(key_, exempt_);
}

void Connection::start() {
  set_.add(this);
  request_.setRemoteAddr(remote_addr_);
  request_.setContext(Context([peer = peer_] { return peer->gone(); }));
  // Replies are first written straight away; only the rest of a reply the
  // socket cannot take at once goes through the io_context.
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return;
  first_byte_deadline_ = after(config_.first_byte_timeout);
  run();
}

int64_t Connection::after(std::chrono::milliseconds d) const {
  return d.count() <= 0 ? 0 : monotonicMillis() + d.count();
}

void Connection::run() {
  budget_ = kRequestsPerTurn;
  while (step() == Next::kGoOn) {
  }
}

Connection::Next Connection::step() {
  if (!parser_) {
    parser_.emplace(data_);
    parser_->header_limit(static_cast<uint32_t>(config_.max_header_bytes));
    parser_->body_limit(config_.max_body_bytes);
    head_route_ = nullptr;
    parser_->limitBody(&body_limit_);
    parser_->chargeBody(config_.body_memory, exempt_);
    parser_->eager(true);
    continue_sent_ = false;
  }
  if (buffer_.size() > 0) {
    if (!request_started_) {
      request_started_ = true;
      phase_.store(kBusy, std::memory_order_relaxed);
      request_deadline_ = after(config_.header_timeout);
    }
    beast::error_code ec;
    size_t used = parser_->parse(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == beast::http::error::need_more) {
      // The parser took what it could: only more bytes can help.
    } else if (ec && parser_->memoryRefused()) {
      return fail(503, "503 Service Unavailable");
    } else if (ec == beast::http::error::header_limit) {
      return fail(431, "431 Request Header Fields Too Large");
    } else if (ec == beast::http::error::body_limit) {
      return fail(413, "413 Request Entity Too Large");
    } else if (ec) {
      return fail(400, "400 Bad Request");
    } else if (parser_->is_done()) {
      std::exception_ptr failure;
      if (!handle(&failure)) return Next::kWaiting;  // its coroutine carries on
      return finish(failure, budget_);
    } else if (used > 0) {
      return Next::kGoOn;
    }
  }
  if (parser_->is_header_done() && data_.expect_continue && !continue_sent_ &&
      data_.version >= 11) {
    sendContinue();
    return Next::kWaiting;
  }
  readMore();
  return Next::kWaiting;
}

void Connection::readMore() {
  if (!request_started_) phase_.store(kIdle, std::memory_order_relaxed);
  // A connection that has sent nothing yet gets a short while from its
  // accept, not the keep-alive idle time of one that has sent requests.
  setDeadline(request_started_ ? request_deadline_
              : served_        ? after(config_.idle_timeout)
                               : first_byte_deadline_);
  socket_.async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            // End of stream, a reset or the sweeper's shutdown:
                            // the connection ends here, also in the middle of a
                            // request, with nobody left to answer.
                            if (ec) return;
                            self->buffer_.commit(n);
                            self->run();
                          });
}

void Connection::sendContinue() {
  continue_sent_ = true;
  setDeadline(after(config_.idle_timeout));
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (!ec) self->run();
                    });
}

bool Connection::handle(std::exception_ptr* failure) {
  setDeadline(0);  // handler work has no time limit
  request_started_ = false;
  served_ = true;
  data_.exposeTo(request_);
  response_.reset();
  const Router::Route* route = nullptr;
  try {
    route = config_.router->resolve(request_, response_, head_route_);
    if (route == nullptr || (route->quick && route->quick(request_, response_))) return true;
  } catch (...) {
    *failure = std::current_exception();
    return true;
  }
  asio::co_spawn(socket_.get_executor(), route->handler(request_, response_),
                 [self = shared_from_this()](std::exception_ptr failure) {
                   self->handled(std::move(failure));
                 });
  return false;
}

void Connection::handled(std::exception_ptr failure) {
  int budget = kRequestsPerTurn;
  if (finish(std::move(failure), budget) == Next::kGoOn) run();
}

Connection::Next Connection::finish(std::exception_ptr failure, int& budget) {
  if (failure) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    response_.reset();
    setPlainText(response_, 500, "Internal Server Error");
    if (config_.log_error) {
      config_.log_error("http: panic serving " + std::string(remote_addr_) + ": " + what);
    }
  }
  client_closes_ = !parser_->keep_alive();
  keep_alive_ = !client_closes_ && !wantsClose(response_) && !set_.draining();
  head_request_ = request_.method() == "HEAD";
  return reply(budget);
}

Connection::Next Connection::fail(int status, std::string_view message) {
  response_.reset();
  setPlainText(response_, status, message);
  keep_alive_ = false;
  client_closes_ = false;  // the rest of its request may still be coming
  head_request_ = false;
  int budget = 1;
  return reply(budget);
}

Connection::Next Connection::reply(int& budget) {
  head_.clear();
  writeHead(head_, response_, Framing{keep_alive_, data_.version == 10});
  const std::string& body = response_.body();
  bool with_body = !head_request_ && !body.empty() && statusAllowsBody(response_.status());
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                            with_body ? asio::buffer(body) : asio::const_buffer()};
  size_t total = asio::buffer_size(buffers);
  beast::error_code ec;
  // Small replies that end their connection go out whole in one segment;
  // everything else goes out without waiting for acknowledgements. Setting
  // the option only when needed spares the short connections a call.
  if (!no_delay_ && (keep_alive_ || total > kOneSegment)) {
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    no_delay_ = true;
  }
  // The first slice keeps the two-buffer form, which asio writes without
  // walking a generic buffer sequence.
  const asio::const_buffer first_head = asio::buffer(buffers[0], kWriteSlice);
  const std::array<asio::const_buffer, 2> first{
      first_head, asio::buffer(buffers[1], kWriteSlice - first_head.size())};
  size_t written = socket_.write_some(first, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    written = 0;
  } else if (ec) {
    return Next::kEnd;
  }
  if (written == total) return replied(budget);

  setDeadline(after(config_.idle_timeout));
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(written);
  asio::async_write(socket_, rest, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return;
    int budget = kRequestsPerTurn;
    if (self->replied(budget) == Next::kGoOn) self->run();
  });
  return Next::kWaiting;
}

Connection::Next Connection::replied(int& budget) {
  parser_.reset();
  if (data_.body.capacity() > kKeepBodyCapacity) std::string().swap(data_.body);
  if (!keep_alive_) {
    // A client that asked to close sends nothing more: with nothing unread
    // the socket closes at once, as the last reference to the connection
    // goes, and its FIN follows the reply. Anyone else may still be sending.
    if (client_closes_ && buffer_.size() == 0 && !unreadInput()) return Next::kWaiting;
    lingerClose();
    return Next::kWaiting;
  }
  // A client that keeps sending requests gets its turn like the others.
  if (--budget <= 0) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->run(); });
    return Next::kWaiting;
  }
  return Next::kGoOn;
}

bool Connection::unreadInput() const {
  int pending = 0;
  return ::ioctl(fd_, FIONREAD, &pending) != 0 || pending > 0;
}

// Closes the sending side first and reads what the client still sends until
// it closes too: closing with unread data would reset the connection, and
// the client could lose the reply it has not read yet.
void Connection::lingerClose() {
  phase_.store(kClosing, std::memory_order_relaxed);
  beast::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return;
  lingered_ = 0;
  setDeadline(after(config_.linger));
  lingerRead();
}

void Connection::lingerRead() {
  socket_.async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return;
                            self->lingered_ += n;
                            if (self->lingered_ <= kMaxLingerBytes) self->lingerRead();
                          });
}

}  // namespace quaylock::http
