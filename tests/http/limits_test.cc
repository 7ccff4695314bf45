// What the server counts against its caps: clients by address, and the
// memory request bodies share.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "http/body_memory.h"
#include "http/connection.h"
#include "http/request_parser.h"

namespace quaylock::http {
namespace {

std::array<uint8_t, 16> bytesOf(const std::string& text) {
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), out.data()), 1) << text;
  }
  return out;
}

TEST(PeerKeyTest, IPv4AloneIPv6ByItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {
           Case{"192.0.2.1", "192.0.2.1", true},
           Case{"192.0.2.1", "192.0.2.2", false},
           Case{"192.0.2.1", "::ffff:192.0.2.1", true},
           Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
           Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false},
           // The /64 of ::ffff:0:0/96 is no wider than the IPv4 address.
           Case{"::ffff:192.0.2.1", "::ffff:192.0.2.9", false},
       }) {
    EXPECT_EQ(peerKeyOf(bytesOf(c.a)) == peerKeyOf(bytesOf(c.b)), c.same) << c.a << " " << c.b;
  }
}

// Strangers have three quarters of the cap; the exempt peers may fill it.
TEST(BodyMemoryTest, SharesAndGivingBack) {
  BodyMemory memory(1000);
  EXPECT_TRUE(memory.take(700, false));
  EXPECT_FALSE(memory.take(51, false));
  EXPECT_TRUE(memory.take(50, false));
  EXPECT_FALSE(memory.take(1, false));
  EXPECT_TRUE(memory.take(250, true));
  EXPECT_FALSE(memory.take(1, true));
  memory.give(1000);
  EXPECT_EQ(memory.used(), 0u);
  EXPECT_FALSE(memory.take(1001, true));
  EXPECT_FALSE(memory.take(static_cast<size_t>(-1), true));
  {
    BodyReservation r;
    r.bind(&memory, false);
    EXPECT_TRUE(r.grow(400));
    EXPECT_TRUE(r.grow(350));
    EXPECT_FALSE(r.grow(1));
    EXPECT_EQ(memory.used(), 750u);
  }
  EXPECT_EQ(memory.used(), 0u) << "a reservation gives back all it took when it goes";
  // As much as fits, if at least the least does.
  EXPECT_EQ(memory.takeUpTo(100, 700, false), 700u);
  EXPECT_EQ(memory.takeUpTo(10, 100, false), 50u);
  EXPECT_EQ(memory.takeUpTo(1, 100, false), 0u);
  EXPECT_EQ(memory.takeUpTo(0, 100, true), 100u);
  EXPECT_EQ(memory.takeUpTo(200, 300, true), 0u);
  memory.give(850);
  EXPECT_EQ(memory.used(), 0u);
  BodyMemory uncapped(0);
  EXPECT_TRUE(uncapped.take(static_cast<size_t>(1) << 40, false));
}

// A body takes its memory from the head's length, or chunk by chunk as its
// buffer grows, and gives it all back when its parser goes; one that finds
// no room is refused.
TEST(BodyMemoryTest, ParserTakesAndGivesBack) {
  struct Case {
    const char* name;
    std::string request;
    bool fits;
  };
  const std::string chunk(40'000, 'c');
  auto chunked = [&](int chunks) {
    std::string r = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < chunks; ++i) r += "9c40\r\n" + chunk + "\r\n";
    return r + "0\r\n\r\n";
  };
  auto length = [](size_t n) {
    return "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'l');
  };
  const Case cases[] = {
      {"length that fits", length(150'000), true},
      {"length over the share", length(150'001), false},
      {"chunks that fit", chunked(3), true},
      {"chunks over the share", chunked(4), false},
  };
  for (const Case& c : cases) {
    BodyMemory memory(200'000);  // 150,000 for strangers
    RequestData data;
    {
      RequestParser parser(data);
      parser.eager(true);
      parser.header_limit(8192);
      parser.body_limit(1024 * 1024);
      parser.chargeBody(&memory, false);
      boost::beast::error_code ec;
      parser.parse(boost::asio::buffer(c.request), ec);
      EXPECT_EQ(!ec && parser.is_done(), c.fits) << c.name << ": " << ec.message();
      EXPECT_EQ(parser.memoryRefused(), !c.fits) << c.name;
      if (c.fits) {
        EXPECT_GE(memory.used(), data.body.size()) << c.name;
        EXPECT_GE(memory.used(), data.body.capacity() - 16 * 1024) << c.name << ": all it holds";
      }
    }
    EXPECT_EQ(memory.used(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace quaylock::http
