#include "http/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "http/response.h"

namespace quaylock::http {
namespace {

// The head without its Date line, which changes every second.
std::string headOf(const Response& response, Framing framing = {true, false}) {
  std::string out = "(earlier bytes)";
  writeHead(out, response, framing);
  EXPECT_TRUE(out.starts_with("(earlier bytes)")) << out;
  out.erase(0, 15);
  const size_t date = out.find("Date: ");
  if (date != std::string::npos) out.erase(date, out.find("\r\n", date) + 2 - date);
  return out;
}

TEST(WireTest, HeadsAsWritten) {
  Response plain;
  plain.setHeader("Content-Type", "application/json");
  plain.setBody("{}\n");
  EXPECT_EQ(headOf(plain),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(headOf(plain, {false, false}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(headOf(plain, {true, true}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n"
            "Connection: keep-alive\r\n\r\n");

  // Values on one line and trimmed; names that are not tokens, and the
  // framing the server decides, left out.
  Response odd;
  odd.setStatus(204);
  odd.addHeader("X-A", " \tone\r\nInjected: yes\t ");
  odd.addHeader("Bad Name", "x");
  odd.addHeader("content-length", "99");
  odd.addHeader("Transfer-Encoding", "chunked");
  odd.addHeader("Connection", "upgrade");
  EXPECT_EQ(headOf(odd), "HTTP/1.1 204 No Content\r\nX-A: one  Injected: yes\r\n\r\n");

  // A Date of the handler's own is kept instead of the server's.
  Response dated;
  dated.setStatus(1000);
  dated.setHeader("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  std::string out;
  writeHead(out, dated, {true, false});
  EXPECT_EQ(out,
            "HTTP/1.1 500 Internal Server Error\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace quaylock::http
