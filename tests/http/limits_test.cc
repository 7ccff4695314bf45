// What the server counts against its caps: clients by address, and the
// memory request bodies share.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "http/body_memory.h"
#include "http/connection.h"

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
  BodyMemory uncapped(0);
  EXPECT_TRUE(uncapped.take(static_cast<size_t>(1) << 40, false));
}

}  // namespace
}  // namespace quaylock::http
