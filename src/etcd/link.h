// One HTTP/1.1 connection to one etcd member, plain or TLS, on the caller's
// executor: requests and their replies, one at a time (the connection is
// kept alive between them), or a request and the lines of a streamed
// reply. Every step has a deadline; nothing blocks a thread.
#ifndef QUAYLOCK_ETCD_LINK_H_
#define QUAYLOCK_ETCD_LINK_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "etcd/endpoint.h"

namespace quaylock::etcd {

using Clock = std::chrono::steady_clock;

struct LinkError {
  std::string message;  // "connect: Connection refused"
  // Some of the request left: it may have reached the member (and been
  // acted on).
  bool request_sent = false;
  // Some of a reply came back.
  bool replied = false;
  // The deadline passed (rather than the member closing or resetting).
  bool timed_out = false;
};
template <class T>
using LinkResult = std::expected<T, LinkError>;

struct Reply {
  unsigned status = 0;
  std::string body;
  // The connection may carry another request: the member keeps it open
  // and sent nothing beyond the reply.
  bool reusable = false;
};

// The TLS client context for https members: the CA file (empty: the
// system's), and a client certificate and key when both are given. The
// error names the file that could not be used.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string& ca_file,
                                                                  const std::string& cert_file,
                                                                  const std::string& key_file);

class Link : public std::enable_shared_from_this<Link> {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to the member (TLS: and checks its certificate against the
  // host) before `deadline`. `tls` must outlive the link.
  static boost::asio::awaitable<LinkResult<std::shared_ptr<Link>>> open(
      const Endpoint& endpoint, boost::asio::ssl::context* tls, Clock::time_point deadline);

  // POSTs `body` to `target` and reads the whole reply. Another request
  // may follow on the same link when the reply is `reusable`.
  boost::asio::awaitable<LinkResult<Reply>> post(std::string_view target, std::string body,
                                                 std::string_view token,
                                                 Clock::time_point deadline);

  // POSTs `body` and reads the reply's head, answering its status. A reply
  // other than 200 is read whole into the answer's body; after a 200, read
  // the body's lines with nextLine().
  boost::asio::awaitable<LinkResult<Reply>> startStream(std::string_view target, std::string body,
                                                        std::string_view token,
                                                        Clock::time_point deadline);
  // The next line of a streamed reply (without its newline), waiting until
  // `deadline` (none: as long as it takes). The end of the stream is an
  // error.
  boost::asio::awaitable<LinkResult<std::string>> nextLine(
      std::optional<Clock::time_point> deadline);

  // Whether an idle link still looks usable, without waiting: the member
  // has neither closed it nor sent anything since the last reply. (It may
  // still close it at any moment.) Safe from any thread while no
  // operation is under way on the link.
  bool idleAndOpen() const;

  // Closes the connection; a read under way ends with an error. Safe from
  // any thread.
  void close();

 private:
  struct Impl;
  explicit Link(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quaylock::etcd

#endif  // QUAYLOCK_ETCD_LINK_H_
