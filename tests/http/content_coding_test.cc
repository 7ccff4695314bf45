#include "http/content_coding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace quaylock::http {
namespace {

TEST(AcceptsGzipTest, ReadsCodingsAndTheirWeights) {
  struct Case {
    std::string value;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"br , gzip", true},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;Q=1", true},
      {"gzip;q=1.000", true},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // named, gzip's own weight counts
      {"gzip;q=0, *", false},
      {"identity, *;q=0.5", true},
      // A weight that cannot be read allows nothing.
      {"gzip;q=2", false},
      {"gzip;q=1.5", false},
      {"gzip;q=", false},
      {"gzip;level=9", false},
      {"gzipx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.value), c.gzip) << c.value;
}

TEST(AcceptsGzipTest, ReadsEveryFieldOfTheRequest) {
  Request r;
  EXPECT_FALSE(acceptsGzip(r));
  r.addHeader("Accept-Encoding", "br");
  EXPECT_FALSE(acceptsGzip(r));
  r.addHeader("accept-encoding", "gzip");
  EXPECT_TRUE(acceptsGzip(r));
}

std::string gunzip(const std::string& coded) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(GzipTest, ReadsBackAsGiven) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"ip\":\"10.0." + std::to_string(i) + "\"},";
  for (const std::string& in : {std::string(), std::string("x"), text}) {
    const std::string coded = gzip(in);
    ASSERT_GE(coded.size(), 18u);  // header and trailer at least
    EXPECT_EQ(coded.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(gunzip(coded), in);
  }
  EXPECT_LT(gzip(text).size(), text.size() / 4);
}

}  // namespace
}  // namespace quaylock::http
