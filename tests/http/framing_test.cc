// Where a request ends: the framing rules of the parser, fed the way the
// connection feeds it, and the server's answer to a request it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"
#include "http/test_client.h"

namespace quaylock::http {
namespace {

using testing::Client;
using testing::RunningServer;
using testing::testOptions;

struct Outcome {
  enum Kind { kDone, kRefused, kIncomplete } kind = kIncomplete;
  std::string body;
  std::vector<std::string> headers;  // "name: value"

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  static constexpr const char* kNames[] = {"done", "refused", "incomplete"};
  os << kNames[o.kind] << " body=\"" << o.body << "\"";
  for (const std::string& h : o.headers) os << " [" << h << "]";
  return os;
}

// Feeds `pieces` one after the other as the connection does: the bytes the
// parser left unconsumed, then the next piece; again without a new piece
// only while the parser consumed something and asked for nothing.
Outcome parseInPieces(const std::vector<std::string_view>& pieces) {
  RequestData data;
  RequestParser parser(data);
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  std::string buffer;
  for (std::string_view piece : pieces) {
    buffer.append(piece);
    for (;;) {
      boost::beast::error_code ec;
      const size_t used = parser.parse(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) return {Outcome::kRefused, {}, {}};
      if (parser.is_done()) {
        Outcome done{Outcome::kDone, data.body, {}};
        for (const RequestData::FieldSpans& f : data.fields) {
          done.headers.push_back(std::string(data.text(f.name)) + ": " +
                                 std::string(data.text(f.value)));
        }
        return done;
      }
      if (used == 0 || buffer.empty()) break;
    }
  }
  return {};
}

std::vector<std::string_view> bytesOf(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
  return out;
}

Outcome done(std::string body, std::vector<std::string> headers) {
  return {Outcome::kDone, std::move(body), std::move(headers)};
}
const Outcome kRefused{Outcome::kRefused, {}, {}};

struct FramingCase {
  const char* name;
  std::string request;
  Outcome want;
};

const std::vector<FramingCase>& framingCases() {
  static const std::vector<FramingCase> cases = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", done("", {"Host: a"})},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", done("", {})},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", done("", {"Host: "})},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
       done("abc", {"Host: a", "Content-Length: 3"})},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       done("abcde", {"Host: a", "Transfer-Encoding: chunked"})},
      {"chunked, empty body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       done("", {"Host: a", "Transfer-Encoding: chunked"})},
      {"chunked with a trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nz\r\n0\r\nX-T: 1\r\n\r\n",
       done("z", {"Host: a", "Transfer-Encoding: chunked", "X-T: 1"})},
      {"chunked in capitals",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  CHUNKED \r\n\r\n0\r\n\r\n",
       done("", {"Host: a", "Transfer-Encoding: CHUNKED"})},

      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
       kRefused},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       kRefused},
      {"another coding before chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", kRefused},
      // Read as chunked by some and not by others: refused rather than guessed.
      {"chunked among empty list elements",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , chunked\r\n\r\n0\r\n\r\n", kRefused},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       kRefused},
      {"two Transfer-Encoding lines",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       kRefused},
      {"empty Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\nContent-Length: 0\r\n\r\n", kRefused},
      {"chunked and a length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       kRefused},
      {"a length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       kRefused},
      {"no Host", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", kRefused},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", kRefused},
      {"the same Host twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", kRefused},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", kRefused},
      {"Host in a trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: b\r\n\r\n",
       kRefused},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n", kRefused},
      {"folded with a tab", "GET / HTTP/1.1\r\nX-A: 1\r\n\t2\r\nHost: a\r\n\r\n", kRefused},
      {"folded after an empty line", "GET / HTTP/1.1\r\nHost:\r\n a\r\n\r\n", kRefused},
      {"folded to nothing", "GET / HTTP/1.1\r\nHost: a\r\nX-A:\r\n \r\n\r\n", kRefused},
      {"folded trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n 2\r\n\r\n",
       kRefused},
  };
  return cases;
}

TEST(RequestFraming, WholeRequests) {
  for (const FramingCase& c : framingCases()) {
    EXPECT_EQ(parseInPieces({c.request}), c.want) << c.name;
  }
}

// However the bytes arrive, the outcome is the same: byte by byte, and in
// two pieces split at every place.
TEST(RequestFraming, RequestsSplitAnywhere) {
  for (const FramingCase& c : framingCases()) {
    const std::string_view r = c.request;
    EXPECT_EQ(parseInPieces(bytesOf(r)), c.want) << c.name << ", byte by byte";
    for (size_t at = 0; at <= r.size(); ++at) {
      EXPECT_EQ(parseInPieces({r.substr(0, at), r.substr(at)}), c.want)
          << c.name << ", split at " << at;
    }
  }
}

TEST(RequestFraming, IncompleteRequestsWaitForMore) {
  for (std::string_view r : {
           "GET / HTTP/1.1\r\nHost: a\r\n",
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nab",
           "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
           "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r",
           "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n",
       }) {
    EXPECT_EQ(parseInPieces({r}), Outcome{}) << r;
    EXPECT_EQ(parseInPieces(bytesOf(r)), Outcome{}) << r;
  }
}

class ServerFraming : public ::testing::Test {
 protected:
  ServerFraming() {
    router_.add("/echo", plain([this](const Request& r, Response& w) {
                  ++runs_;
                  w.setBody(std::string(r.body()));
                }));
  }
  Router router_;
  std::atomic<int> runs_{0};
};

// A refused request gets the one 400 and the connection ends: what follows
// its head is never read as a request of its own.
TEST_F(ServerFraming, RefusedFramingEndsTheConnection) {
  RunningServer server(router_, testOptions());
  ASSERT_EQ(server.error(), "");
  const std::string smuggled = "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n"},
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n"},
      {"no Host", "POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"two Hosts", "POST /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 0\r\n\r\n"},
      {"folded line",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nX-A: 1\r\n 2\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    Client c("127.0.0.1", server.port());
    ASSERT_TRUE(c.connected());
    std::optional<testing::Reply> reply = c.roundTrip(request + smuggled);
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->status, 400) << name;
    EXPECT_EQ(reply->body, "400 Bad Request\n") << name;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << name;
    EXPECT_EQ(reply->header("Connection"), "close") << name;
    EXPECT_EQ(c.read(), std::nullopt) << name << ": a second reply";
  }
  EXPECT_EQ(runs_.load(), 0);
}

// The server has seen the first piece once it asks for the body (100
// Continue); the rest then arrives in a read of its own.
TEST_F(ServerFraming, ChunkedBodySplitAnywhere) {
  RunningServer server(router_, testOptions());
  ASSERT_EQ(server.error(), "");
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"0\r\n\r\n", ""},
      {"3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"1\r\nz\r\n0\r\nX-T: 1\r\n\r\n", "z"},
  };
  for (const auto& [body, echoed] : bodies) {
    for (size_t at = 0; at < body.size(); ++at) {
      const std::string where = body + " split at " + std::to_string(at);
      Client c("127.0.0.1", server.port());
      ASSERT_TRUE(c.send(head + body.substr(0, at))) << where;
      std::optional<testing::Reply> interim = c.read();
      ASSERT_TRUE(interim) << where;
      ASSERT_EQ(interim->status, 100) << where;
      std::optional<testing::Reply> reply = c.roundTrip(body.substr(at));
      ASSERT_TRUE(reply) << where;
      EXPECT_EQ(reply->status, 200) << where;
      EXPECT_EQ(reply->body, echoed) << where;
    }
  }
}

}  // namespace
}  // namespace quaylock::http
