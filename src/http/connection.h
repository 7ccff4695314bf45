// One client connection: reads requests, runs each handler as a coroutine on
// the connection's io thread, writes replies, and keeps the connection for
// the next request while HTTP/1.1 allows. A connection has one chain of
// asynchronous operations at a time (a handler being one of them), so its
// objects are never used by two threads at once; the only outside touch is a
// shutdown(2) of its socket by ConnectionSet::sweep.
#ifndef QUAYLOCK_HTTP_CONNECTION_H_
#define QUAYLOCK_HTTP_CONNECTION_H_

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "http/body_memory.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "http/router.h"

namespace quaylock::http {

struct ConnectionConfig {
  const Router* router = nullptr;
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 1024 * 1024;
  // Each request's body limit, from its head (null: max_body_bytes alone),
  // and the memory all bodies share (null: not counted).
  BodyMemory* body_memory = nullptr;
  // Zero means no limit.
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds idle_timeout{300'000};
  // Time a new connection may take to send its first byte; no longer than
  // idle_timeout.
  std::chrono::milliseconds first_byte_timeout{10'000};
  // How long a closing connection waits for the client to stop sending.
  std::chrono::milliseconds linger{1'000};
  std::function<void(const std::string&)> log_error;
};

class Connection;

// What a connection reads into and writes from. A closed connection leaves
// them to the next one its thread accepts, so that once they have grown to
// size a new connection costs no allocation for them.
struct ConnectionBuffers {
  boost::beast::flat_buffer input;
  RequestData data;
  Request request;
  Response response;
  std::string head;
};

// Where a connection comes from, for the cap on connections per client: an
// IPv4 address (IPv4-mapped ones too) alone, an IPv6 address by its /64,
// which one subscriber usually holds whole.
struct PeerKey {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const PeerKey&) const = default;
};
// `peer` in its 16-byte form, IPv4 as ::ffff:a.b.c.d.
PeerKey peerKeyOf(const std::array<uint8_t, 16>& peer);

// The live connections, so that deadlines can be enforced by one periodic
// sweep instead of a timer per connection and operation, and the count of
// connections taken in, in all and by client.
class ConnectionSet {
 public:
  // At most `total` connections (0: no cap) and `per_peer` from one client
  // (0: no cap; exempt peers have none).
  void setCaps(size_t total, size_t per_peer) {
    total_cap_ = total;
    per_peer_cap_ = per_peer;
  }
  // Counts a connection just accepted, unless its client already holds its
  // cap (false: the caller closes it). Beyond the total cap it closes the
  // newest idle connection of the client holding the most to make room.
  // `*full` says that no more should be accepted (nothing was left to
  // close) until `on_room` is called, which happens once when a counted
  // connection goes. Thread safety: may be called from any thread,
  // `on_room` from the one whose connection went.
  bool admit(const PeerKey& key, bool exempt, bool* full);
  void setOnRoom(std::function<void()> on_room) { on_room_ = std::move(on_room); }
  // Gives back what admit() counted.
  void release(const PeerKey& key, bool exempt);
  // Connections counted by admit() and not released.
  size_t admitted() const;

  void add(Connection* c);
  void remove(Connection* c);
  // Shuts down every connection whose deadline has passed.
  void sweep(int64_t now_ms);

  // From now on every connection closes after the reply it is working on.
  void drain() { draining_.store(true, std::memory_order_relaxed); }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  // Shuts down the connections that wait for a request; answers how many
  // are still busy with one (reading it, in its handler, or replying).
  size_t shutIdle();
  // Connections open now, and those of them waiting for a request.
  size_t size() const;
  size_t idle() const;

 private:
  struct PeerKeyHash {
    size_t operator()(const PeerKey& k) const;
  };
  // Connections taken in beyond the total cap while the ones closed to make
  // room for them are still going.
  static constexpr size_t kOverCap = 64;

  // Shuts down the newest idle connection of the client that holds the most
  // (exempt peers never); false when no client has an idle one.
  bool closeOneIdleLocked() REQUIRES(mu_);
  // Stops accepting until fewer than `below` connections are counted.
  void waitForRoomLocked(size_t below) REQUIRES(mu_);

  mutable base::Mutex mu_;
  Connection* head_ GUARDED_BY(mu_) = nullptr;
  size_t size_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> draining_{false};
  size_t total_cap_ = 0;
  size_t per_peer_cap_ = 0;
  std::function<void()> on_room_;
  size_t admitted_ GUARDED_BY(mu_) = 0;
  bool waiting_for_room_ GUARDED_BY(mu_) = false;
  size_t resume_below_ GUARDED_BY(mu_) = 0;
  // Non-exempt peers only.
  std::unordered_map<PeerKey, size_t, PeerKeyHash> by_peer_ GUARDED_BY(mu_);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Made on the thread of the socket's io_context, whose spare buffers it
  // takes. `peer` is the address accept(2) gave.
  // `key` and `exempt` are what the set admitted the connection with; it
  // gives them back when it goes.
  Connection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
             const ConnectionConfig& config, ConnectionSet& set, const PeerKey& key, bool exempt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();

 private:
  friend class ConnectionSet;
  struct Peer;

  // What a step of the connection's work left it at.
  enum class Next {
    kGoOn,     // more can be done without waiting
    kWaiting,  // an asynchronous operation will carry on
    kEnd,      // nothing is pending: the connection ends
  };

  void setDeadline(int64_t deadline_ms) {
    deadline_ms_.store(deadline_ms, std::memory_order_relaxed);
  }
  int64_t after(std::chrono::milliseconds d) const;

  // Works through what is buffered until it has to wait for the client or
  // a handler.
  void run();
  Next step();
  void readMore();
  void sendContinue();
  // Answers the request at once where its route can (true; a failure is
  // left in *failure), or starts the handler's coroutine, after which
  // handled() carries on with the reply in response_ (false).
  bool handle(std::exception_ptr* failure);
  void handled(std::exception_ptr failure);
  // Turns a failure into a 500 and writes the reply.
  Next finish(std::exception_ptr failure, int& budget);
  Next reply(int& budget);
  Next replied(int& budget);
  Next fail(int status, std::string_view message);
  // Whether the client has sent bytes not yet read (or that cannot be told).
  bool unreadInput() const;
  void lingerClose();
  void lingerRead();

  boost::asio::ip::tcp::socket socket_;
  const int fd_;
  // The peer as text (see Request::remoteAddr): short enough to keep inline.
  std::array<char, 80> remote_text_;
  const std::string_view remote_addr_;
  const ConnectionConfig& config_;
  ConnectionSet& set_;
  const PeerKey key_;
  const bool exempt_;
  std::shared_ptr<Peer> peer_;

  // Links in set_, and the time (monotonicMillis) after which the sweeper
  // shuts the connection down; 0 while a handler runs.
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  std::atomic<int64_t> deadline_ms_{0};
  // Whether a request is under way, for ConnectionSet::shutIdle.
  enum Phase : uint8_t { kIdle, kBusy, kClosing };
  std::atomic<uint8_t> phase_{kIdle};

  // Each request's body limit comes from its route, found from the head;
  // the route found is kept for routing the request.
  const RequestParser::BodyLimit body_limit_;
  const Router::Route* head_route_ = nullptr;

  std::unique_ptr<ConnectionBuffers> buffers_;
  boost::beast::flat_buffer& buffer_;
  RequestData& data_;
  std::optional<RequestParser> parser_;
  bool request_started_ = false;
  bool served_ = false;  // a request has come in whole
  int64_t request_deadline_ = 0;
  int64_t first_byte_deadline_ = 0;
  bool continue_sent_ = false;
  int budget_ = 0;  // requests this turn of run() may still answer
  bool keep_alive_ = true;
  bool client_closes_ = false;  // the client itself ended the connection with its request
  bool head_request_ = false;
  bool no_delay_ = false;  // TCP_NODELAY set
  size_t lingered_ = 0;

  Request& request_;
  Response& response_;
  std::string& head_;
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_CONNECTION_H_
