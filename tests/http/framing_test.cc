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
Outcome parseInPieces(const std::vector<std::string_view>& pieces,
                      uint32_t header_limit = 64 * 1024,
                      const RequestParser::BodyLimit* body_limit = nullptr) {
  RequestData data;
  RequestParser parser(data);
  parser.eager(true);
  parser.header_limit(header_limit);
  parser.body_limit(1024 * 1024);
  parser.limitBody(body_limit);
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
      // Trailer fields never become headers.
      {"chunked with a trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nz\r\n0\r\nX-T: 1\r\nX-Real-IP: 203.0.113.7\r\n\r\n",
       done("z", {"Host: a", "Transfer-Encoding: chunked"})},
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

// The head, each chunk line and the trailer are held to the header limit
// whatever the reads: Beast alone counts it from wherever a read begins, so
// that a 2054-byte head passed in one read and was refused when split.
TEST(RequestFraming, HeaderLimitHoldsHoweverTheBytesArrive) {
  constexpr uint32_t kLimit = 2048;
  // A request whose head, or whose last chunk and trailer (from the end of
  // the chunk data before), or whose chunk line (with the CRLF before it),
  // is `size` bytes long.
  auto padded = [](std::string start, size_t size, std::string end) {
    return start + std::string(size - start.size() - end.size(), 'v') + end;
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto head = [&](size_t size) {
    return padded("GET / HTTP/1.1\r\nHost: a\r\nX: ", size, "\r\n\r\n");
  };
  auto trailer = [&](size_t size) {
    return post + "1\r\nz" + padded("\r\n0\r\nX-T: ", size, "\r\n\r\n");
  };
  auto chunk_line = [&](size_t size) {
    return post + "1\r\nz" + padded("\r\n1;x=", size, "\r\n") + "y\r\n0\r\n\r\n";
  };
  const Outcome get_done = done("", {"Host: a", "X: " + std::string(kLimit - 32, 'v')});
  const Outcome chunked_done = done("z", {"Host: a", "Transfer-Encoding: chunked"});
  const std::vector<FramingCase> cases = {
      {"head at the limit", head(kLimit), get_done},
      {"head a byte over", head(kLimit + 1), kRefused},
      {"head over by the request line", head(2054), kRefused},
      {"trailer at the limit", trailer(kLimit), chunked_done},
      {"trailer over", trailer(kLimit + 1), kRefused},
      {"chunk line at the limit", chunk_line(kLimit), done("zy", chunked_done.headers)},
      {"chunk line over", chunk_line(kLimit + 1), kRefused},
  };
  for (const FramingCase& c : cases) {
    const std::string_view r = c.request;
    EXPECT_EQ(parseInPieces({r}, kLimit), c.want) << c.name;
    EXPECT_EQ(parseInPieces(bytesOf(r), kLimit), c.want) << c.name << ", byte by byte";
    for (size_t at = 0; at <= r.size(); ++at) {
      ASSERT_EQ(parseInPieces({r.substr(0, at), r.substr(at)}, kLimit), c.want)
          << c.name << ", split at " << at;
    }
  }
}

// A body's limit comes from the request's head, before any of the body is
// read: the route's limit for the method and target, none at all for GET.
TEST(RequestFraming, BodyLimitDecidedFromTheHead) {
  std::vector<std::string> asked;
  const RequestParser::BodyLimit limit = [&](std::string_view method, std::string_view target) {
    asked.push_back(std::string(method) + " " + std::string(target));
    return method == "GET" ? uint64_t{0} : target == "/small" ? uint64_t{4} : uint64_t{1} << 30;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<FramingCase> cases = {
      {"GET without a body", "GET /small HTTP/1.1\r\nHost: a\r\n\r\n", done("", {"Host: a"})},
      {"GET with an empty length", "GET /small HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       done("", {"Host: a", "Content-Length: 0"})},
      // Refused from the head: the body never came.
      {"GET with a length", "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n", kRefused},
      {"GET chunked, even empty", "GET /x HTTP/1.1\r\nHost: a\r\n" + chunked + "0\r\n\r\n",
       kRefused},
      {"length at the limit", "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabcd",
       done("abcd", {"Host: a", "Content-Length: 4"})},
      {"length over", "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", kRefused},
      {"chunks over", "POST /small HTTP/1.1\r\nHost: a\r\n" + chunked + "3\r\nabc\r\n2\r\nde\r\n",
       kRefused},
      {"the server's cap over the route's",
       "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n", kRefused},
  };
  for (const FramingCase& c : cases) {
    asked.clear();
    EXPECT_EQ(parseInPieces({c.request}, 64 * 1024, &limit), c.want) << c.name;
    EXPECT_LE(asked.size(), 1u) << c.name << ": asked once, or not at all past the server's cap";
    EXPECT_EQ(parseInPieces(bytesOf(c.request), 64 * 1024, &limit), c.want) << c.name;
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
