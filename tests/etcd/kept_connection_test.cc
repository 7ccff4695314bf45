// The client's kept connections, against a member faked on loopback that
// counts the connections it accepts and closes them when told to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "etcd/client.h"

namespace quaylock::etcd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers like the gateway on its own thread: a range with the key asked
// for (as its value too), a put and a transaction with a revision.
class FakeMember {
 public:
  FakeMember() : port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeMember() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // How many requests came for `target`.
  int requests(const std::string& target) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(targets_.begin(), targets_.end(), target));
  }
  // Once at most `n` connections are open (false: not within 10 s).
  bool openAtMost(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_ <= n; });
  }
  size_t open() const {
    std::lock_guard lock(mu_);
    return open_;
  }

  // Closes every connection that waits for its next request, as a member
  // tidying idle ones does; returns once they are closed.
  // Once a connection waits for its next request (the member may not have
  // got there yet when the client has its reply), closes every one that does.
  void closeIdle() {
    for (;;) {
      std::promise<bool> done;
      asio::post(io_, [&] {
        for (tcp::socket* s : idle_) s->close();
        done.set_value(!idle_.empty());
      });
      if (done.get_future().get()) return;
      std::this_thread::yield();
    }
  }
  // From now on a request on a connection that carried one before is read
  // and then the connection closed without a reply: the member closed it
  // just as the request came.
  void dropLaterRequests() { drop_later_ = true; }
  // Answers nothing until `n` requests wait at once.
  void holdUntil(size_t n) { hold_ = n; }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        ++accepted_;
        ++open_;
      }
      asio::co_spawn(io_, serve(std::make_unique<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::unique_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    for (int n = 0;; ++n) {
      http::request<http::string_body> req;
      idle_.insert(socket.get());
      auto [ec, read] = co_await http::async_read(*socket, buffer, req, kTuple);
      idle_.erase(socket.get());
      if (ec) break;
      {
        std::lock_guard lock(mu_);
        targets_.emplace_back(req.target());
      }
      if (n > 0 && drop_later_) break;
      if (++waiting_ < hold_) {
        co_await gate_.async_wait(kTuple);
      } else {
        gate_.cancel();
      }
      --waiting_;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = answer(req);
      res.prepare_payload();
      auto [wec, written] = co_await http::async_write(*socket, res, kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close();
    std::lock_guard lock(mu_);
    --open_;
    changed_.notify_all();
  }

  static std::string answer(const http::request<http::string_body>& req) {
    if (req.target() == "/v3/kv/range") {
      const json::object asked = json::parse(req.body()).as_object();
      json::object kv{{"key", asked.at("key")}, {"value", asked.at("key")}, {"mod_revision", "5"}};
      return json::serialize(
          json::object{{"header", {{"revision", "5"}}}, {"kvs", json::array{kv}}, {"count", "1"}});
    }
    if (req.target() == "/v3/kv/txn") return R"({"header":{"revision":"6"},"succeeded":true})";
    return R"({"header":{"revision":"7"}})";
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  const unsigned short port_;
  std::thread thread_;
  // Used on the member's thread only. The gate opens (is canceled) when
  // enough requests wait.
  std::set<tcp::socket*> idle_;
  asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
  size_t waiting_ = 0;
  std::atomic<bool> drop_later_{false};
  std::atomic<size_t> hold_{0};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  int accepted_ = 0;                  // guarded by mu_
  size_t open_ = 0;                   // guarded by mu_
  std::vector<std::string> targets_;  // guarded by mu_
};

class KeptConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::vector<Endpoint>> endpoints = parseEndpoints(member_.url());
    ASSERT_TRUE(endpoints.has_value());
    Result<std::unique_ptr<Client>> made = Client::make({.endpoints = *endpoints});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    client_ = std::move(*made);
  }

  // Runs the calls at once on the test's io_context to their ends.
  template <class T>
  std::vector<T> runAll(std::vector<asio::awaitable<T>> calls) {
    std::vector<std::optional<T>> out(calls.size());
    std::exception_ptr failure;
    for (size_t i = 0; i < calls.size(); ++i) {
      asio::co_spawn(ioc_, std::move(calls[i]), [&, i](std::exception_ptr e, T value) {
        if (e) failure = e;
        if (!e) out[i].emplace(std::move(value));
      });
    }
    ioc_.restart();
    ioc_.run();
    if (failure) std::rethrow_exception(failure);
    std::vector<T> values;
    for (std::optional<T>& v : out) values.push_back(std::move(*v));
    return values;
  }
  template <class T>
  T run(asio::awaitable<T> call) {
    std::vector<asio::awaitable<T>> one;
    one.push_back(std::move(call));
    return std::move(runAll(std::move(one)).front());
  }

  // One audit line's calls: the line, the count of lines, a trim.
  void auditLine(int i) {
    Result<int64_t> put = run(client_->put("/audit/" + std::to_string(i), "line"));
    ASSERT_TRUE(put.has_value()) << put.error().message;
    Result<RangeResult> count = run(client_->range("/audit/", true, 10));
    ASSERT_TRUE(count.has_value()) << count.error().message;
    Result<TxnResult> trim = run(client_->txn(Txn{.success = {Op::remove("/audit/0")}}));
    ASSERT_TRUE(trim.has_value()) << trim.error().message;
  }

  FakeMember member_;
  asio::io_context ioc_;  // before the client, whose connections are on it
  std::unique_ptr<Client> client_;
};

TEST_F(KeptConnectionTest, CallsOneAfterAnotherShareOneConnection) {
  for (int i = 0; i < 10; ++i) auditLine(i);
  EXPECT_EQ(member_.accepted(), 1);
  EXPECT_EQ(member_.requests("/v3/kv/put"), 10);
  EXPECT_EQ(member_.requests("/v3/kv/txn"), 10);

  // A member passed over is asked on a new connection.
  client_->passOver(member_.url());
  auditLine(10);
  EXPECT_EQ(member_.accepted(), 2);
  client_->closeKept();
  EXPECT_TRUE(member_.openAtMost(0));
}

TEST_F(KeptConnectionTest, AConnectionTheMemberClosedIsNeitherUsedNorAWriteSentTwice) {
  auditLine(0);
  ASSERT_EQ(member_.accepted(), 1);
  const Txn write{.compare = {Compare::absent("/k")}, .success = {Op::put("/k", "v")}};

  // Closed while it idled: the write goes on a new connection, once.
  member_.closeIdle();
  WriteResult idle_closed = run(client_->write(write));
  ASSERT_TRUE(idle_closed.has_value()) << idle_closed.error().error.message;
  EXPECT_EQ(member_.accepted(), 2);
  EXPECT_EQ(member_.requests("/v3/kv/txn"), 2);

  // Closed as a request came on it: a read goes again on a new
  // connection, even one asked of this member alone in one try...
  member_.dropLaterRequests();
  Result<TxnResult> read = run(client_->readAt(member_.url(), Txn{.success = {Op::get("/k")}},
                                               std::chrono::milliseconds(2000)));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(member_.accepted(), 3);
  EXPECT_EQ(member_.requests("/v3/kv/txn"), 4);

  // ...a write may have been done, and is not sent again.
  WriteResult dropped = run(client_->write(write));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().failure, WriteFailure::kMaybeDone);
  EXPECT_EQ(dropped.error().error.message,
            "etcd " + member_.url() +
                ": transaction on \"/k\": read the reply: end of stream (it may or may not have "
                "been done)");
  EXPECT_EQ(member_.requests("/v3/kv/txn"), 5);
  EXPECT_EQ(member_.accepted(), 3);
}

TEST_F(KeptConnectionTest, CallsAtOnceHaveAConnectionEachAndAFewAreKept) {
  constexpr size_t kAtOnce = 8;
  // Each call's reply is held until every call waits for one: calls
  // queued on one connection would never be answered.
  member_.holdUntil(kAtOnce);
  std::vector<asio::awaitable<Result<RangeResult>>> calls;
  for (size_t i = 0; i < kAtOnce; ++i)
    calls.push_back(client_->range("/at-once/" + std::to_string(i)));
  std::vector<Result<RangeResult>> read = runAll(std::move(calls));
  for (size_t i = 0; i < kAtOnce; ++i) {
    ASSERT_TRUE(read[i].has_value()) << read[i].error().message;
    ASSERT_EQ(read[i]->kvs.size(), 1u);
    EXPECT_EQ(read[i]->kvs[0].value, "/at-once/" + std::to_string(i));
  }
  EXPECT_EQ(member_.accepted(), static_cast<int>(kAtOnce));
  EXPECT_TRUE(member_.openAtMost(4));
  EXPECT_EQ(member_.open(), 4u);

  member_.holdUntil(0);
  for (int i = 0; i < 4; ++i) auditLine(i);
  EXPECT_EQ(member_.accepted(), static_cast<int>(kAtOnce));
}

}  // namespace
}  // namespace quaylock::etcd
