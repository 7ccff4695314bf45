// The request front: bytes read from a connection, parsed request after
// request as the connection does. However the bytes are split as they
// arrive, the requests found must be those found when every byte is there
// at once: the same requests, with the same fields and bodies, in the same
// order. Only how the stream ends may differ: a malformed start is seen at
// once in a long read but, in short reads, only when its header ends, so one
// side may still be waiting where the other has refused. The first four
// input bytes choose the split; the rest is what the client sends.
#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"

namespace {

namespace http = quaylock::http;

// Small limits, so that short inputs reach them.
constexpr uint32_t kHeaderLimit = 2048;
constexpr uint64_t kBodyLimit = 4096;

std::string describe(const http::RequestData& data) {
  std::string out;
  auto add = [&](std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  };
  add(data.text(data.method));
  add(data.text(data.target));
  out += std::to_string(data.version);
  for (const auto& f : data.fields) {
    add(data.text(f.name));
    add(data.text(f.value));
  }
  add(data.body);
  out += data.expect_continue ? "C" : "-";
  return out;
}

// Feeds `stream` in pieces whose sizes come from `seed` (all at once when
// it is zero) and gives what was found, one text per request.
std::vector<std::string> parseStream(std::string_view stream, uint32_t seed) {
  std::vector<std::string> found;
  std::string buffer;  // bytes arrived and not yet consumed
  size_t fed = 0;
  uint32_t state = seed;
  const uint32_t most = 1 + (seed >> 24) % 64;
  auto feed = [&]() {
    if (fed == stream.size()) return false;
    size_t n = stream.size() - fed;
    if (seed != 0) {
      state = state * 1664525u + 1013904223u;
      n = std::min<size_t>(n, 1 + (state >> 8) % most);
    }
    buffer.append(stream.substr(fed, n));
    fed += n;
    return true;
  };
  feed();

  http::RequestData data;
  for (;;) {
    http::RequestParser parser(data);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    for (;;) {
      boost::beast::error_code ec;
      const size_t used = parser.parse(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (ec && ec != boost::beast::http::error::need_more) {
        found.push_back("error " + ec.message());
        return found;
      }
      if (parser.is_done()) break;
      if (used > 0 && !ec) continue;
      if (!feed()) {
        found.push_back("incomplete");
        return found;
      }
    }
    found.push_back(describe(data));
    if (!parser.keep_alive()) return found;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = (seed << 8) | data[i];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::vector<std::string> whole = parseStream(stream, 0);
  const std::vector<std::string> split = parseStream(stream, seed == 0 ? 1 : seed);
  // The last text says how the stream ended: "incomplete" or an error.
  const bool same_requests =
      whole.size() == split.size() && std::equal(whole.begin(), whole.end() - 1, split.begin());
  if (!same_requests) {
    auto print = [](const char* how, const std::vector<std::string>& found) {
      std::fprintf(stderr, "%s:\n", how);
      for (const std::string& f : found) std::fprintf(stderr, "  %s\n", f.c_str());
    };
    print("all at once", whole);
    print("split", split);
    std::abort();
  }
  return 0;
}
