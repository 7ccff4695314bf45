#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "http/test_client.h"

namespace quaylock::http {
namespace {

using namespace std::chrono_literals;
using quaylock::testing::eventually;
using testing::Client;
using testing::get;
using testing::Reply;
using testing::RunningServer;
using testing::testOptions;

// 33 bytes with the newline; the HEAD step below expects this length in Content-Length.
constexpr std::string_view kPluginReply = "{\"reject\":false,\"unchange\":true}\n";

// Waits without holding a thread, as handlers that wait on a lookup or a
// save do.
boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  // The timer uses the coroutine's own executor, so the coroutine is suspended there and resumed
  // later. A blocking sleep would hold the io thread and stall the test that runs on just one.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_.add("/echo", plain([](const Request& r, Response& w) {
                  w.setHeader("X-Method", std::string(r.method()));
                  w.setHeader("X-Remote", std::string(r.remoteAddr()));
                  w.setHeader("X-Target", std::string(r.target()));
                  w.setBody(std::string(r.body()));
                }),
                MaxBody{1024 * 1024});
    router_.add("/handler", plain([this](const Request&, Response& w) {
                  ++handler_runs_;
                  w.setHeader("Content-Type", "application/json");
                  w.setBody(std::string(kPluginReply));
                }));
    router_.add("/empty", plain([](const Request&, Response& w) { w.setStatus(204); }));
    router_.add("/throw",
                plain([](const Request&, Response&) { throw std::runtime_error("boom"); }));
    router_.add("/wait", [this](const Request&, Response& w) { return wait(w); });
    router_.add("/wait-cancel", [this](const Request& r, Response& w) { return waitCancel(r, w); });
    router_.add("/", plain([](const Request&, Response& w) { w.setBody("index"); }));
  }

  ServerOptions options(std::string host = "127.0.0.1") {
    ServerOptions o = testOptions(std::move(host));
    // The callback may run on a server thread while the test reads the log, hence the lock. It
    // captures the fixture, which must outlive every server given these options.
    o.log_error = [this](const std::string& text) {
      std::lock_guard lock(log_mu_);
      logged_.push_back(text);
    };
    return o;
  }

  // Returns a copy made under the lock, so the caller can examine it while the server may still
  // log.
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu_);
    return logged_;
  }

  // Holds its reply until the test releases it; the bound only ends a test
  // that failed before releasing.
  boost::asio::awaitable<void> wait(Response& w) {
    // Counted before the first suspension, so a test that sees the expected count knows that all
    // those handlers have begun.
    ++waiting_;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!released_.load() && std::chrono::steady_clock::now() < until) {
      co_await sleepFor(10ms);
    }
    // The text tells a release from a timeout, so a test that checks the body also learns that the
    // bound was not reached.
    w.setBody(released_.load() ? "released" : "never released");
  }

  // Polls the request's context until it is cancelled or ten seconds pass, then reports which of
  // the two happened.
  boost::asio::awaitable<void> waitCancel(const Request& r, Response& w) {
    cancel_waiting_ = true;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!r.context().cancelled() && std::chrono::steady_clock::now() < until) {
      co_await sleepFor(5ms);
    }
    // A promise takes one value, so a test can request /wait-cancel only once; a second set_value
    // would throw.
    cancelled_.set_value(r.context().cancelled());
    w.setBody("late");
  }

  Router router_;
  // Counts runs of /handler alone, which lets a test show that a redirect to it did not run it.
  std::atomic<int> handler_runs_{0};
  std::atomic<int> waiting_{0};  // handlers of /wait started
  std::atomic<bool> released_{false};
  std::atomic<bool> cancel_waiting_{false};  // the handler of /wait-cancel started
  std::promise<bool> cancelled_;
  std::mutex log_mu_;
  std::vector<std::string> logged_;
};

TEST_F(ServerTest, KeepAliveServesManyRequestsWithFraming) {
  RunningServer server(router_, options());
  ASSERT_EQ(server.error(), "");
  // All steps share this connection, so a byte left over from one request would spoil the reply to
  // the next.
  Client c("127.0.0.1", server.port());
  ASSERT_TRUE(c.connected());
  struct Step {
    std::string request;
    int status;
    std::string body;
    // Tells the client to expect no body. Without it, read() would trust the Content-Length of a
    // HEAD reply and wait for bytes that never come.
    bool head = false;
  };
  const std::vector<Step> steps = {
      {get("/handler"), 200, std::string(kPluginReply)},
      // A body the handler never looks at must not leak into the next request.
      {"POST /handler HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nGET /x HTTP", 200,
       std::string(kPluginReply)},
      {"POST /handler HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nGET /\r\n0\r\n\r\n",
       200, std::string(kPluginReply)},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {get("/unknown"), 200, "index"},
      {get("//handler?x=1"), 301, "<a href=\"/handler?x=1\">Moved Permanently</a>.\n\n"},
      {get("/empty"), 204, ""},
      {"HEAD /handler HTTP/1.1\r\nHost: t\r\n\r\n", 200, "", true},
      {get("/echo"), 200, ""},
  };
  for (const Step& s : steps) {
    auto reply = c.roundTrip(s.request, s.head);
    ASSERT_TRUE(reply) << s.request;
    EXPECT_EQ(reply->status, s.status) << s.request;
    EXPECT_EQ(reply->body, s.body) << s.request;
    EXPECT_EQ(reply->count("Date"), 1u) << s.request;
    EXPECT_EQ(reply->header("Connection"), std::nullopt) << s.request;
    // A 204 reply has no body and must not announce a length, not even zero.
    if (s.status == 204) {
      EXPECT_EQ(reply->header("Content-Length"), std::nullopt);
    } else if (s.head) {
      // The length of the body a GET would get, and not one byte of it.
      EXPECT_EQ(reply->header("Content-Length"), std::to_string(kPluginReply.size()));
    } else {
      EXPECT_EQ(reply->header("Content-Length"), std::to_string(s.body.size())) << s.request;
    }
  }
  // The GET, the two POSTs and the HEAD on "/handler" make four.
  EXPECT_EQ(handler_runs_.load(), 4);  // the redirect ran no handler
  // Bytes received beyond the last reply would still be here, such as a body wrongly sent after a
  // HEAD.
  EXPECT_EQ(c.pending(), "");
}

TEST_F(ServerTest, DateHeaderIsHttpDate) {
  RunningServer server(router_, options());
  Client c("127.0.0.1", server.port());
  auto reply = c.roundTrip(get("/"));
  ASSERT_TRUE(reply);
  std::string date = reply->header("Date").value_or("");
  std::tm tm{};
  // strptime returns null on a mismatch and otherwise the place where it stopped, so the end must
  // be checked as well. The length check adds what strptime lets pass, such as a day written with
  // one digit.
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_NE(end, nullptr) << date;
  EXPECT_EQ(*end, '\0') << date;
  EXPECT_EQ(date.size(), 29u);
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  RunningServer server(router_, options());
  Client c("127.0.0.1", server.port());
  // All three requests go out before any reply is read. Replies that arrive together stay in the
  // client's buffer, and each read() takes one off the front.
  ASSERT_TRUE(c.send(get("/echo?1") + get("/handler") + get("/echo?3")));
  // The empty entry stands for "/handler", which sets no X-Target header.
  for (std::string want : {"/echo?1", "", "/echo?3"}) {
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    if (!want.empty()) {
      EXPECT_EQ(reply->header("X-Target"), want);
    }
  }
}

// HTTP/1.1 stays open by default and the reply says nothing about it. HTTP/1.0 closes unless the
// client asks for keep-alive, and then the reply has to confirm it.
TEST_F(ServerTest, ConnectionEndsWhenHttpSaysSo) {
  RunningServer server(router_, options());
  struct Case {
    std::string request;
    bool closes;
    std::optional<std::string> connection;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", false, std::nullopt},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
  };
  for (const Case& k : cases) {
    Client c("127.0.0.1", server.port());
    auto reply = c.roundTrip(k.request);
    ASSERT_TRUE(reply) << k.request;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Connection"), k.connection) << k.request;
    if (k.closes) {
      EXPECT_TRUE(c.closedByServer()) << k.request;
    } else {
      // A second request on the same socket proves that it is still usable, which the header alone
      // would not.
      auto again = c.roundTrip(k.request);
      ASSERT_TRUE(again) << k.request;
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST_F(ServerTest, LimitsAndMalformedRequests) {
  RunningServer server(router_, options());
  std::string big_chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: "10000" is 65536 bytes. Sixteen chunks make exactly 1 MiB, so the
  // seventeenth goes over the limit. No Content-Length gives this away, so the server has to add
  // up the chunks as they arrive.
  for (int i = 0; i < 17; ++i) big_chunked += "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  big_chunked += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The declared length 1048577 is one byte over the limit and no body follows, so that 413 must
  // come from the header alone. The big header line holds 70 * 1024 = 71680 bytes against a limit
  // of 65536.
  const std::vector<Case> cases = {
      {"header over 64 KiB", get("/", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431},
      {"declared body over 1 MiB",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunked body over 1 MiB", big_chunked, 413},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTX/1.1\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"broken escape in path", get("/a%zz"), 400},
  };
  for (const Case& k : cases) {
    // Each case needs its own connection because the server closes it after the error reply.
    Client c("127.0.0.1", server.port());
    auto reply = c.roundTrip(k.request);
    ASSERT_TRUE(reply) << k.name;
    EXPECT_EQ(reply->status, k.status) << k.name;
    EXPECT_EQ(reply->header("Connection"), "close") << k.name;
    EXPECT_TRUE(reply->header("Content-Length")) << k.name;
    EXPECT_TRUE(reply->header("Date")) << k.name;
    // A reset counts as closed too; TCP may send one when a socket is closed with input still
    // unread.
    EXPECT_TRUE(c.closedByServer()) << k.name;
  }
  // Limits as large as allowed still pass.
  Client c("127.0.0.1", server.port());
  // Exactly 1 MiB, one byte less than the declared length refused above.
  auto reply = c.roundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" +
                           std::string(1048576, 'b'));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), 1048576u);
}

// A kept body is sent whole, from where it is kept, as often as asked.
TEST_F(ServerTest, KeptBodiesGoOutWhole) {
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += std::to_string(i) + ",";
  auto kept = std::make_shared<const std::string>(text);
  router_.add("/kept", plain([kept](const Request&, Response& w) { w.setSharedBody(kept); }));
  RunningServer server(router_, options());
  Client c("127.0.0.1", server.port());
  ASSERT_TRUE(c.send(get("/kept") + get("/kept")));
  for (int i = 0; i < 2; ++i) {
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body == text) << reply->body.size();
  }
  auto head = c.roundTrip("HEAD /kept HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(text.size()));
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(*kept, text);
}

TEST_F(ServerTest, ExpectContinueGetsInterimReply) {
  RunningServer server(router_, options());
  Client c("127.0.0.1", server.port());
  // Sends the header only. The body is held back until the interim reply arrives, so a server that
  // waits for the body first would let read() time out.
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // These four bytes complete the first request; no new request line is sent. The next reply on
  // the connection is then the final one.
  auto reply = c.roundTrip("data");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "data");
}

// A body the route cannot take is refused from the head: before any of it
// is sent, and without 100 Continue.
TEST_F(ServerTest, BodyRefusedFromTheHead) {
  RunningServer server(router_, options());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"GET with a body", "GET /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"},
      {"HEAD chunked", "HEAD /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"over the route's limit",
       "POST /handler HTTP/1.1\r\nHost: t\r\nContent-Length: 8193\r\n\r\n"},
      {"over the limit, asking to continue",
       "POST /handler HTTP/1.1\r\nHost: t\r\nContent-Length: 8193\r\n"
       "Expect: 100-continue\r\n\r\n"},
      {"over the limit of a redirected path",
       "POST //handler HTTP/1.1\r\nHost: t\r\nContent-Length: 8193\r\n\r\n"},
  };
  for (const auto& [name, head] : cases) {
    Client c("127.0.0.1", server.port());
    auto reply = c.roundTrip(head);
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->status, 413) << name;
    EXPECT_EQ(reply->header("Connection"), "close") << name;
  }
  EXPECT_EQ(handler_runs_.load(), 0);
  // At the route's limit the body is asked for and taken.
  Client c("127.0.0.1", server.port());
  ASSERT_TRUE(c.send(
      "POST /handler HTTP/1.1\r\nHost: t\r\nContent-Length: 8192\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  auto reply = c.roundTrip(std::string(8192, 'x'));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Bodies share one budget: one that finds no room is answered 503, and a
// body cut off halfway gives back what it took.
TEST_F(ServerTest, BodyMemoryIsSharedAndGivenBack) {
  ServerOptions o = options();
  o.max_body_memory = 1000 * 1000;  // 750,000 for strangers
  RunningServer server(router_, o);
  auto head = [](size_t length) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  Client slow("127.0.0.1", server.port());
  ASSERT_TRUE(slow.send(head(700'000) + "abc"));
  ASSERT_TRUE(eventually([&] { return server.server().bodyMemoryUsed() == 700'000; }));
  Client late("127.0.0.1", server.port());
  auto refused = late.roundTrip(head(60'000));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Connection"), "close");
  Client small("127.0.0.1", server.port());
  auto fits = small.roundTrip(head(50'000) + std::string(50'000, 's'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  slow.close();
  EXPECT_TRUE(eventually([&] { return server.server().bodyMemoryUsed() == 0; }));
  Client again("127.0.0.1", server.port());
  auto whole = again.roundTrip(head(740'000) + std::string(740'000, 'w'));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 740'000u);
  EXPECT_TRUE(eventually([&] { return server.server().bodyMemoryUsed() == 0; }));
}

// One client holds at most its cap of connections; one more is closed as
// soon as it is accepted. An exempt peer has no cap.
TEST_F(ServerTest, ConnectionCapPerClient) {
  for (bool exempt : {false, true}) {
    ServerOptions o = options();
    o.max_connections_per_peer = 2;
    std::atomic<int> asked{0};
    o.exempt_peer = [&asked, exempt](const std::array<uint8_t, 16>& peer) {
      const std::array<uint8_t, 16> loopback = {0, 0, 0,    0,    0,   0, 0, 0,
                                                0, 0, 0xff, 0xff, 127, 0, 0, 1};
      if (peer == loopback) ++asked;
      return exempt;
    };
    RunningServer server(router_, o);
    Client a("127.0.0.1", server.port());
    Client b("127.0.0.1", server.port());
    ASSERT_TRUE(a.roundTrip(get("/")));
    ASSERT_TRUE(b.roundTrip(get("/")));
    Client c("127.0.0.1", server.port());
    auto third = c.roundTrip(get("/"));
    EXPECT_EQ(third.has_value(), exempt) << "exempt: " << exempt;
    EXPECT_EQ(asked.load(), 3) << "the peer is given as IPv4-mapped";
    if (exempt) continue;
    // Its room comes back when one of its connections goes.
    a.close();
    EXPECT_TRUE(eventually([&] {
      Client d("127.0.0.1", server.port());
      return d.roundTrip(get("/")).has_value();
    }));
  }
}

// At the total cap a newcomer takes the place of the newest idle
// connection of the client that holds the most; the others are kept.
TEST_F(ServerTest, AtTheTotalCapTheHeaviestClientMakesRoom) {
  ServerOptions o = options();
  o.max_connections = 3;
  RunningServer server(router_, o);
  const uint16_t port = server.port();
  Client older("127.0.0.1", port, 10s, "127.0.0.2");
  Client newer("127.0.0.1", port, 10s, "127.0.0.2");
  Client light("127.0.0.1", port, 10s, "127.0.0.3");
  for (Client* c : {&older, &newer, &light}) ASSERT_TRUE(c->roundTrip(get("/")));
  // A connection is idle once its reply is written, which a client may see
  // first.
  ASSERT_TRUE(eventually([&] { return server.server().idleConnections() == 3; }));
  Client newcomer("127.0.0.1", port, 10s, "127.0.0.4");
  auto reply = newcomer.roundTrip(get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(newer.closedByServer());
  for (Client* c : {&older, &light}) {
    auto again = c->roundTrip(get("/"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

// With no connection to close (here every peer is exempt), the server
// accepts nothing until a connection goes; the connection waiting in the
// backlog is then served.
TEST_F(ServerTest, AtTheTotalCapWithNothingToCloseAcceptWaits) {
  ServerOptions o = options();
  o.max_connections = 2;
  o.exempt_peer = [](const std::array<uint8_t, 16>&) { return true; };
  RunningServer server(router_, o);
  Client a("127.0.0.1", server.port());
  Client b("127.0.0.1", server.port());
  ASSERT_TRUE(a.roundTrip(get("/")));
  ASSERT_TRUE(b.roundTrip(get("/")));
  // Taken in over the cap, with nothing to close: accepting stops here.
  Client third("127.0.0.1", server.port());
  ASSERT_TRUE(third.roundTrip(get("/")));
  Client waiting("127.0.0.1", server.port());
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(get("/")));
  ASSERT_TRUE(b.roundTrip(get("/")));
  EXPECT_EQ(server.server().openConnections(), 3u);
  pollfd p{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered at the cap";
  a.close();
  third.close();
  auto reply = waiting.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// A connection that sends nothing is closed after the short first-byte
// time, one that has sent requests keeps the keep-alive idle time.
TEST_F(ServerTest, SilentConnectionClosedSoonerThanIdleOne) {
  ServerOptions o = options();
  o.first_byte_timeout = 200ms;
  o.idle_timeout = 60s;
  RunningServer server(router_, o);
  Client served("127.0.0.1", server.port());
  ASSERT_TRUE(served.roundTrip(get("/")));
  Client silent("127.0.0.1", server.port());
  EXPECT_TRUE(silent.closedByServer());
  auto again = served.roundTrip(get("/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// An exception from a handler costs only its own request: the client gets a 500 and the same
// connection serves the next one. The exception's text goes to the log with the client's address,
// while the reply body stays generic.
TEST_F(ServerTest, ThrowingHandlerGets500AndServerGoesOn) {
  RunningServer server(router_, options());
  Client c("127.0.0.1", server.port());
  auto reply = c.roundTrip(get("/throw"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "Internal Server Error\n");
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  auto next = c.roundTrip(get("/handler"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  auto lines = logged();
  // An ASSERT, because the lines below index the first entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("boom"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("127.0.0.1:"), std::string::npos) << lines[0];
}

// The peer's address as "host:port" from the client's own socket.
std::string localAddrOf(const Client& c, bool v6) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The client's local address is what the server sees as its peer. The port is in network byte
  // order, hence ntohs below.
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  // IPv6 hosts are put in brackets so that their colons stay apart from the one before the port.
  if (v6) return "[::1]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
  return "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
}

// Tries to bind to ::1, as a machine can create IPv6 sockets and still lack that address. The port
// stays zero, so the system picks a free one and the probe cannot collide with another server.
bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(ServerTest, RemoteAddressForms) {
  struct Case {
    std::string listen_host;
    std::string client_host;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}};
  if (haveIPv6Loopback()) {
    cases.push_back({"0.0.0.0", "::1"});
    cases.push_back({"::1", "::1"});
  }
  for (const Case& k : cases) {
    RunningServer server(router_, options(k.listen_host));
    ASSERT_EQ(server.error(), "") << k.listen_host;
    Client c(k.client_host, server.port());
    ASSERT_TRUE(c.connected()) << k.listen_host << " " << k.client_host;
    auto reply = c.roundTrip(get("/echo"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("X-Remote"), localAddrOf(c, k.client_host == "::1"))
        << k.listen_host << " " << k.client_host;
  }
}

// The first server keeps its port for the whole test, so the second has to fail in listen(),
// before run() is ever called.
TEST_F(ServerTest, ListenFailureNamesAddressAndCause) {
  RunningServer first(router_, options());
  ServerOptions o = options();
  o.port = first.port();
  Server second(o, router_);
  auto status = second.listen();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                        ": bind: address already in use");
}

// Every address is served by the same routes, and the caps count the
// connections of all of them: a client's own cap, and at the total cap
// every accept chain waits until a connection goes.
TEST_F(ServerTest, SeveralAddressesServedAndCappedTogether) {
  ServerOptions o = options();
  o.addresses = {{"127.0.0.1", 0}, {"127.0.0.2", 0}};
  o.max_connections_per_peer = 2;
  o.max_connections = 2;
  o.exempt_peer = [](const std::array<uint8_t, 16>& peer) { return peer[15] == 9; };
  RunningServer server(router_, o);
  ASSERT_EQ(server.error(), "");
  const uint16_t first = server.server().port(0);
  const uint16_t second = server.server().port(1);
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  EXPECT_EQ(server.port(), first);

  // One client's cap: a connection on each address, the third refused.
  {
    Client a("127.0.0.1", first, 10s, "127.0.0.3");
    Client b("127.0.0.2", second, 10s, "127.0.0.3");
    auto on_first = a.roundTrip(get("/echo"));
    ASSERT_TRUE(on_first);
    EXPECT_EQ(on_first->status, 200);
    auto on_second = b.roundTrip(get("/echo"));
    ASSERT_TRUE(on_second);
    EXPECT_EQ(on_second->status, 200);
    Client c("127.0.0.1", first, 10s, "127.0.0.3");
    EXPECT_FALSE(c.roundTrip(get("/")).has_value());
  }
  ASSERT_TRUE(eventually([&] { return server.server().openConnections() == 0; }));

  // The total cap, with nothing to close (exempt peers): each address takes
  // one over it and then waits; both take up again once connections go.
  // Connected one after the other, so that each is accepted in turn.
  std::vector<std::unique_ptr<Client>> open;
  for (uint16_t port : {first, second, first, second}) {
    const char* host = port == first ? "127.0.0.1" : "127.0.0.2";
    open.push_back(std::make_unique<Client>(host, port, 10s, "127.0.0.9"));
    ASSERT_TRUE(open.back()->roundTrip(get("/"))) << open.size();
  }
  Client waiting_first("127.0.0.1", first, 10s, "127.0.0.9");
  Client waiting_second("127.0.0.2", second, 10s, "127.0.0.9");
  for (Client* c : {&waiting_first, &waiting_second}) ASSERT_TRUE(c->send(get("/")));
  ASSERT_TRUE(open[0]->roundTrip(get("/")));
  EXPECT_EQ(server.server().openConnections(), 4u);
  for (Client* c : {&waiting_first, &waiting_second}) {
    pollfd p{c->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered at the cap";
  }
  for (size_t i = 0; i < 3; ++i) open[i]->close();
  for (Client* c : {&waiting_first, &waiting_second}) {
    auto reply = c->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

// One address that cannot be bound: none is, and the message names it.
TEST_F(ServerTest, ListenFailureOfOneAddressBindsNone) {
  RunningServer taken(router_, options());
  ServerOptions o = options();
  o.addresses = {{"127.0.0.1", 0}, {"127.0.0.1", taken.port()}};
  Server server(o, router_);
  auto status = server.listen();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "listen tcp 127.0.0.1:" + std::to_string(taken.port()) +
                                        ": bind: address already in use");
  EXPECT_EQ(server.port(0), 0) << "the first address was let go";
}

// If a waiting handler kept its thread, the first /wait would occupy the only one and the count
// would stop at 1 of 50.
TEST_F(ServerTest, WaitingHandlersHoldNoThread) {
  ServerOptions o = options();
  o.threads = 1;  // one io thread for everything
  RunningServer server(router_, o);
  constexpr int kWaiting = 50;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>("127.0.0.1", server.port(), 30s));
    ASSERT_TRUE(waiting.back()->send(get("/wait")));
  }
  // Waits until all handlers have started; otherwise the next request might be answered before
  // they occupy anything, and would prove nothing.
  ASSERT_TRUE(eventually([&] { return waiting_.load() == kWaiting; }))
      << waiting_.load() << " of " << kWaiting << " handlers started";
  // Every handler is waiting, and keeps waiting until released below; a
  // request that needs none of them is answered meanwhile, by the same
  // single thread.
  Client other("127.0.0.1", server.port(), 30s);
  auto reply = other.roundTrip(get("/handler"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(server.server().threads(), 1);
  released_ = true;
  for (auto& c : waiting) {
    // Each handler notices the release at its next 10 ms poll. The body "released" shows that none
    // of them ended by its own 30 s bound.
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

TEST_F(ServerTest, ContextCancelledWhenClientGoes) {
  RunningServer server(router_, options());
  auto cancelled = cancelled_.get_future();
  {
    // The client's destructor closes the socket at the end of this block, and that is the event
    // the handler must notice.
    Client c("127.0.0.1", server.port());
    ASSERT_TRUE(c.send(get("/wait-cancel")));
    // Gone only once the handler runs: the request must reach it.
    ASSERT_TRUE(eventually([&] { return cancel_waiting_.load(); })) << "the handler never started";
  }
  // Longer than the handler's own bound of ten seconds. If cancellation never arrives, the promise
  // still yields false and the test fails on the value below.
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
}

TEST_F(ServerTest, ContextNotCancelledWhileClientWaits) {
  // Added before the server starts, so the router does not change while another thread reads it.
  router_.add("/check", plain([](const Request& r, Response& w) {
                w.setBody(r.context().cancelled() ? "cancelled" : "live");
              }));
  RunningServer server(router_, options());
  Client c("127.0.0.1", server.port());
  auto reply = c.roundTrip(get("/check"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "live");
}

TEST_F(ServerTest, TimeoutsCloseIdleAndStalledConnections) {
  ServerOptions o = options();
  // Both limits are far below the client's ten seconds. closedByServer() returns false if its own
  // wait runs out first, so a server that ignores the limits fails the test.
  o.header_timeout = 200ms;
  o.idle_timeout = 300ms;
  RunningServer server(router_, o);
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"idle after connect", ""},
      {"request never finished", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"body never finished", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& k : cases) {
    Client c("127.0.0.1", server.port());
    // For the empty case send() succeeds without writing anything, so the server sees a connection
    // with no request at all.
    ASSERT_TRUE(c.send(k.sent));
    EXPECT_TRUE(c.closedByServer()) << k.name;
  }
  // Idle between requests too.
  Client c("127.0.0.1", server.port());
  // The finished request shows that the idle limit also applies after a reply, not just to a new
  // connection.
  ASSERT_TRUE(c.roundTrip(get("/")));
  EXPECT_TRUE(c.closedByServer());
}

// A shutdown asked for returns at once, with a request still under way:
// the thread in run() drains it (answered, then its connection closed)
// and returns. Were the asking thread held for the drain, the request
// would be released only after the grace and dropped unanswered.
TEST_F(ServerTest, RequestedShutdownDrainsOnTheRunningThread) {
  Server server(options(), router_);
  ASSERT_TRUE(server.listen());
  std::promise<Status> ran;
  std::future<Status> served = ran.get_future();
  std::thread runner([&] { ran.set_value(server.run()); });
  Client c("127.0.0.1", server.port(), 30s);
  ASSERT_TRUE(c.send(get("/wait")));
  ASSERT_TRUE(eventually([&] { return waiting_.load() == 1; }));
  server.requestShutdown(30s);
  released_ = true;
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "released");
  EXPECT_TRUE(c.closedByServer());
  EXPECT_TRUE(served.get());
  runner.join();
}

// A server that listened but never ran must still be destroyed without hanging. A stop() made
// before run() has to be remembered, so that run() returns at once with success. RunningServer
// depends on this: its destructor may call stop() before the background thread has entered run(),
// and a forgotten stop would leave join() waiting forever.
TEST_F(ServerTest, StopBeforeRunAndDestroyWithoutRun) {
  {
    Server s(options(), router_);
    ASSERT_TRUE(s.listen());
  }
  Server s(options(), router_);
  s.stop();
  EXPECT_TRUE(s.run());
}

}  // namespace
}  // namespace quaylock::http
