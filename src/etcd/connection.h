// The service's link to etcd: one client, and the thread its calls and
// watches run on. Whatever keeps state in etcd (the store, and the replicas
// of sessions, sign-in counters and the audit trail) goes through one of
// these, so that no io thread of the HTTP server ever runs or waits for an
// etcd call.
#ifndef QUAYLOCK_ETCD_CONNECTION_H_
#define QUAYLOCK_ETCD_CONNECTION_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/log_failure.h"
#include "etcd/client.h"

namespace quaylock::etcd {

class Connection {
 public:
  // Fails when a TLS file cannot be used (the message names it). The thread
  // starts at once; nothing is sent until a call is made.
  static Result<std::unique_ptr<Connection>> open(ClientOptions options);
  // Stops the thread (see stop()).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Client& client() { return *client_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `work` on the etcd thread and waits for its result: for callers
  // that may block (the blocking-work threads, start-up), never an io
  // thread of the server, and never the etcd thread itself (that fails at
  // once). Fails when the connection stops before the work ends. (T may be
  // void: Status.)
  template <class T>
  Result<T> run(boost::asio::awaitable<Result<T>> work) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      return fail("etcd: a call waited for on the etcd thread itself");
    }
    auto promise = std::make_shared<std::promise<Result<T>>>();
    std::future<Result<T>> future = promise->get_future();
    boost::asio::co_spawn(io_, std::move(work), [promise](std::exception_ptr e, Result<T> value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail("etcd: the connection was closed");
    }
  }

  // Starts `work` on the etcd thread without waiting for it (a watch loop).
  // It ends with the thread at the latest; what escapes it is logged under
  // `what`.
  void spawn(boost::asio::awaitable<void> work, std::string what) {
    boost::asio::co_spawn(io_, std::move(work), base::logFailure(std::move(what)));
  }

  // Ends the thread: work under way is dropped where it waits, and run()
  // calls waiting for it fail. Idempotent; must not run on the etcd thread.
  void stop();

 private:
  explicit Connection(std::unique_ptr<Client> client);

  // Work left waiting when the thread stops is dropped with io_, before
  // the client it may refer to.
  std::unique_ptr<Client> client_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
};

}  // namespace quaylock::etcd

#endif  // QUAYLOCK_ETCD_CONNECTION_H_
