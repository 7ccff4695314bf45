/*
 * Runs one client's io_context on a dedicated thread and, on stopping, joins that thread before
 * the client's kept connections are closed.
 */
#include "etcd/connection.h"

#include "base/thread_name.h"

namespace quaylock::etcd {

Result<std::unique_ptr<Connection>> Connection::open(ClientOptions options) {
  Result<std::unique_ptr<Client>> client = Client::make(std::move(options));
  if (!client) return std::unexpected(client.error());
  return std::unique_ptr<Connection>(new Connection(std::move(*client)));
}

Connection::Connection(std::unique_ptr<Client> client) : client_(std::move(client)) {
  thread_ = std::thread([this] {
    nameThisThread("ql-etcd");
    io_.run();
  });
}

Connection::~Connection() { stop(); }

void Connection::stop() {
  work_.reset();
  io_.stop();
  // A second stop() finds the thread already joined; joining it again would throw.
  if (thread_.joinable()) thread_.join();
  // Kept connections live on io_, which goes before the client.
  client_->closeKept();
}

}  // namespace quaylock::etcd
