/*
 * Carries HTTP/1.1 POSTs to one etcd member over TCP or TLS, as coroutines bounded by deadlines.
 * open() resolves, connects and shakes hands. The link then serves either whole exchanges through
 * post(), one at a time, or a stream: startStream() first, then nextLine() for each line. Network
 * failures come back as LinkError values, which also tell whether the request may have reached the
 * member.
 */
#include "etcd/link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>

#include "base/quote.h"

namespace quaylock::etcd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Completions yield a tuple with the error code first, so the callers test `ec` instead of
// catching exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A whole reply (a range of many keys) and one line of a stream.
constexpr uint64_t kMaxReply = 64u << 20;
// Bounds what nextLine() gathers: 64 << 20 is 67,108,864 bytes.
constexpr size_t kMaxLine = 64u << 20;

std::string causeOf(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

}  // namespace

// The state of one connection. The constructor fills exactly one of `plain` and `secure`, and
// tcp() and withStream() rely on that when they choose by `secure` alone.
struct Link::Impl {
  Impl(asio::any_io_executor ex, const Endpoint& e, asio::ssl::context* tls)
      : endpoint(e), executor(ex) {
    if (e.tls) {
      secure.emplace(ex, *tls);
    } else {
      plain.emplace(ex);
    }
    // The host is stored without brackets, so a colon in it marks an IPv6 address: "::1" with port
    // 2379 becomes "[::1]:2379", while "etcd1" becomes "etcd1:2379".
    const bool v6 = e.host.find(':') != std::string::npos;
    host_header = (v6 ? "[" : "") + e.host + (v6 ? "]:" : ":") + std::to_string(e.port);
  }

  // The TCP layer under either kind of stream. Deadlines are set here, and so bound the TLS
  // traffic above it too.
  beast::tcp_stream& tcp() { return secure ? secure->next_layer() : *plain; }

  template <class F>
  auto withStream(F&& f) {
    // `f` is compiled for both stream types, and the conditional needs one common result type; the
    // operations passed in meet this by returning the same awaitable for either stream.
    return secure ? f(*secure) : f(*plain);
  }

  http::request<http::string_body> request(std::string_view target, std::string body,
                                           std::string_view token) const {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, host_header);
    req.set(http::field::content_type, "application/json");
    if (!token.empty()) req.set(http::field::authorization, token);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    return req;
  }

  awaitable<LinkResult<void>> send(std::string_view target, std::string body,
                                   std::string_view token, Clock::time_point deadline) {
    // Kept in the coroutine's frame because async_write refers to the request until the write has
    // ended.
    http::request<http::string_body> req = request(target, std::move(body), token);
    tcp().expires_at(deadline);
    auto [ec, n] = co_await withStream([&](auto& s) { return http::async_write(s, req, kTuple); });
    // A write cut short after some bytes counts as sent, since the member may have received part
    // of the request.
    if (ec) {
      co_return std::unexpected(LinkError{.message = "send: " + causeOf(ec),
                                          .request_sent = n > 0,
                                          .timed_out = ec == beast::error::timeout});
    }
    co_return LinkResult<void>{};
  }

  // A stream may stay quiet for hours: probes find a member that went
  // away without closing it (a lost network) within about a minute.
  void keepAlive() {
    tcp::socket& socket = tcp().socket();
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    // In seconds, but for the count: the first probe goes out after 30 idle, and three unanswered
    // ones 10 apart end the connection, so 30 + 3 * 10 = 60.
    const int idle = 30, interval = 10, count = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }

  const Endpoint endpoint;
  asio::any_io_executor executor;
  std::string host_header;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  // Lives here and not in startStream() because nextLine() goes on parsing the same reply.
  std::optional<http::response_parser<http::string_body>> parser;  // of a stream
  std::string pending;  // of a stream: read, not yet handed out
};

Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const std::string& ca_file,
                                                           const std::string& cert_file,
                                                           const std::string& key_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  // Without a CA file the system's certificates decide whom to accept; with one, only that file is
  // loaded.
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("etcd: the system's CA certificates: " + ec.message());
  } else {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return fail("etcd CA file " + quote(ca_file) + ": " + ec.message());
  }
  // True when just one of the two is given. Both empty is fine and means no client certificate.
  if (cert_file.empty() != key_file.empty()) {
    return fail("etcd: a client certificate needs both its certificate and its key file");
  }
  if (!cert_file.empty()) {
    ctx->use_certificate_chain_file(cert_file, ec);
    if (ec) return fail("etcd client certificate " + quote(cert_file) + ": " + ec.message());
    // Loaded after the certificate, so that OpenSSL checks here that the two belong together.
    ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
    if (ec) return fail("etcd client key " + quote(key_file) + ": " + ec.message());
  }
  return ctx;
}

Link::Link(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Link::~Link() = default;

awaitable<LinkResult<std::shared_ptr<Link>>> Link::open(const Endpoint& endpoint,
                                                        asio::ssl::context* tls,
                                                        Clock::time_point deadline) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Checked before Impl is built, as its constructor dereferences `tls` for an https endpoint.
  if (endpoint.tls && tls == nullptr) {
    co_return std::unexpected(LinkError{"no TLS context for an https endpoint", false});
  }
  std::shared_ptr<Link> link(new Link(std::make_unique<Impl>(ex, endpoint, tls)));
  Impl& impl = *link->impl_;

  boost::system::error_code ec;
  // A host that parses as an address skips the lookup; `literal` is kept because it also decides
  // about the server name in the handshake.
  const asio::ip::address address = asio::ip::make_address(endpoint.host, ec);
  const bool literal = !ec;
  std::vector<tcp::endpoint> targets;
  if (literal) {
    targets.emplace_back(address, endpoint.port);
  } else {
    // getaddrinfo runs on asio's resolver thread; the deadline cancels
    // the wait for it.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    // The handler shares ownership of the resolver, since it may still be queued when this
    // coroutine has moved on. Cancelling the timer runs it with an error, and then it leaves the
    // resolver alone.
    timer->async_wait([resolver](boost::system::error_code e) {
      if (!e) resolver->cancel();
    });
    auto [rec, results] =
        co_await resolver->async_resolve(endpoint.host, std::to_string(endpoint.port), kTuple);
    timer->cancel();
    // The timer's cancel() shows up here as operation_aborted, hence the "timed out".
    if (rec == asio::error::operation_aborted) {
      co_return std::unexpected(LinkError{"resolve " + endpoint.host + ": timed out", false});
    }
    if (rec) {
      co_return std::unexpected(
          LinkError{"resolve " + endpoint.host + ": " + rec.message(), false});
    }
    for (const auto& r : results) targets.push_back(r.endpoint());
  }

  // The same point in time is set for each step, so lookup, connect and handshake share one
  // allowance instead of getting a full one each.
  impl.tcp().expires_at(deadline);
  // Tries the targets in turn until one accepts.
  auto [cec, connected] = co_await impl.tcp().async_connect(targets, kTuple);
  if (cec) co_return std::unexpected(LinkError{"connect: " + causeOf(cec), false});
  // Keeps small requests from being held back to be merged with later data. Failing to set it is
  // ignored, as the link works without it.
  impl.tcp().socket().set_option(tcp::no_delay(true), ec);

  if (impl.secure) {
    SSL* ssl = impl.secure->native_handle();
    // Names are sent for the member to pick its certificate; addresses
    // may not be.
    if (!literal) {
      SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
    }
    // Checking the chain alone would accept a valid certificate issued for another host; this ties
    // it to the endpoint's name or address.
    impl.secure->set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
    impl.tcp().expires_at(deadline);
    auto [hec] = co_await impl.secure->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return std::unexpected(LinkError{"TLS handshake: " + causeOf(hec), false});
  }
  co_return link;
}

awaitable<LinkResult<Reply>> Link::post(std::string_view target, std::string body,
                                        std::string_view token, Clock::time_point deadline) {
  Impl& impl = *impl_;
  LinkResult<void> sent = co_await impl.send(target, std::move(body), token, deadline);
  if (!sent) co_return std::unexpected(sent.error());
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReply);
  impl.tcp().expires_at(deadline);
  auto [ec, n] = co_await impl.withStream(
      [&](auto& s) { return http::async_read(s, impl.buffer, parser, kTuple); });
  if (ec) {
    // `replied` separates a member that had begun to answer from one that sent nothing, counting
    // bytes parsed as well as bytes still in the buffer.
    co_return std::unexpected(LinkError{.message = "read the reply: " + causeOf(ec),
                                        .request_sent = true,
                                        .replied = parser.got_some() || impl.buffer.size() > 0,
                                        .timed_out = ec == beast::error::timeout});
  }
  // Bytes left over after a complete reply would be taken for the start of the next one, so they
  // rule out reuse just as a "Connection: close" does.
  const bool reusable = parser.get().keep_alive() && impl.buffer.size() == 0;
  co_return Reply{parser.get().result_int(), std::move(parser.get().body()), reusable};
}

awaitable<LinkResult<Reply>> Link::startStream(std::string_view target, std::string body,
                                               std::string_view token, Clock::time_point deadline) {
  Impl& impl = *impl_;
  LinkResult<void> sent = co_await impl.send(target, std::move(body), token, deadline);
  if (!sent) co_return std::unexpected(sent.error());
  impl.parser.emplace();
  // The limit counts the whole body, which a long-lived stream would sooner or later exceed;
  // nextLine() limits the unread text instead.
  impl.parser->body_limit(boost::none);
  impl.tcp().expires_at(deadline);
  auto [ec, n] = co_await impl.withStream(
      [&](auto& s) { return http::async_read_header(s, impl.buffer, *impl.parser, kTuple); });
  if (ec) co_return std::unexpected(LinkError{"read the reply: " + causeOf(ec), true});
  Reply reply{impl.parser->get().result_int(), {}};
  if (reply.status == 200) impl.keepAlive();
  // An error reply is read to its end here and returned whole, so the limit lifted above is put
  // back first.
  if (reply.status != 200) {
    impl.parser->body_limit(kMaxReply);
    auto [rec, rn] = co_await impl.withStream(
        [&](auto& s) { return http::async_read(s, impl.buffer, *impl.parser, kTuple); });
    if (rec) co_return std::unexpected(LinkError{"read the reply: " + causeOf(rec), true});
    reply.body = std::move(impl.parser->get().body());
  }
  co_return reply;
}

awaitable<LinkResult<std::string>> Link::nextLine(std::optional<Clock::time_point> deadline) {
  Impl& impl = *impl_;
  while (true) {
    // Lines already received are handed out before the connection is read again, as one read may
    // bring several lines or just a piece of one.
    if (const size_t newline = impl.pending.find('\n'); newline != std::string::npos) {
      std::string line = impl.pending.substr(0, newline);
      impl.pending.erase(0, newline + 1);
      if (line.empty() || line == "\r") continue;
      co_return line;
    }
    if (!impl.parser || impl.parser->is_done()) {
      co_return std::unexpected(LinkError{"the member ended the stream", true});
    }
    if (deadline) {
      impl.tcp().expires_at(*deadline);
    } else {
      // Lifts the deadline left by startStream(), which would otherwise cut off a quiet stream.
      impl.tcp().expires_never();
    }
    auto [ec, n] = co_await impl.withStream(
        [&](auto& s) { return http::async_read_some(s, impl.buffer, *impl.parser, kTuple); });
    std::string& body = impl.parser->get().body();
    impl.pending += body;
    // The parser appends to this string, so without clearing it the next round would add the same
    // text to `pending` again.
    body.clear();
    if (ec == http::error::end_of_stream || ec == asio::error::eof) {
      co_return std::unexpected(LinkError{"the member closed the stream", true});
    }
    if (ec) co_return std::unexpected(LinkError{"read the stream: " + causeOf(ec), true});
    if (impl.pending.size() > kMaxLine) {
      co_return std::unexpected(LinkError{"a line of the stream is too long", true});
    }
  }
}

bool Link::idleAndOpen() const {
  Impl& impl = *impl_;
  if (impl.buffer.size() > 0) return false;
  // Data that OpenSSL has already taken off the socket and decrypted would not show in the recv()
  // below.
  if (impl.secure && SSL_pending(impl.secure->native_handle()) > 0) return false;
  // A member that closed the connection left an end of file (or a reset)
  // to read; one that sent anything unasked is not to be trusted further.
  char byte;
  // Peeking leaves the byte unread, and the call returns at once. 0 means closed and 1 means
  // unexpected data; only -1 with EAGAIN or EWOULDBLOCK is a quiet, open connection.
  const ssize_t n = ::recv(impl.tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Link::close() {
  // Posted so that the socket is touched on its own executor, whichever thread calls. The handler
  // holds a reference to the link until it has run, and the socket may still be open when close()
  // returns.
  asio::post(impl_->executor, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->impl_->tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    self->impl_->tcp().close();
  });
}

}  // namespace quaylock::etcd
