// The route table: exact, case-sensitive paths, with "/" catching every path
// not in the table. Paths that are not in canonical form are redirected (301)
// to their canonical form before any handler runs.
#ifndef QUAYLOCK_HTTP_ROUTER_H_
#define QUAYLOCK_HTTP_ROUTER_H_

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/metrics.h"
#include "http/request.h"
#include "http/response.h"

namespace quaylock::http {

// A handler is a coroutine on the io thread of its connection: whatever it
// waits for (a lookup, a file save) it awaits, holding no thread.
using Handler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;

// A handler that never waits, run as a Handler.
using PlainHandler = std::function<void(const Request&, Response&)>;
Handler plain(PlainHandler handler);

// The part of a route that may answer at once, on the io thread, without
// starting a coroutine: true when it has answered, false when the route's
// Handler must run (and answer from scratch). Hot paths whose answer rarely
// needs a wait use one, sparing every request the coroutine's frames and
// its trip through the io_context's queue.
using QuickHandler = std::function<bool(const Request&, Response&)>;

// Runs of "/" folded, "." and ".." resolved, a trailing "/" kept.
std::string canonicalPath(std::string_view path);
// Whether canonicalPath(path) == path, found without building it.
bool isCanonicalPath(std::string_view path);

// The most body bytes a route's requests may bring. A request whose head
// announces more (its Content-Length) is refused with 413 before any of its
// body is read, and without 100 Continue; a chunked body is cut off with 413
// once it grows past the limit. GET and HEAD requests bring no body on any
// route. The server's max_body_bytes caps every route.
struct MaxBody {
  size_t bytes = 8 * 1024;  // enough for a small JSON object
};

class Router {
 public:
  struct Route {
    Handler handler;
    QuickHandler quick;  // may be empty
    uint32_t slot = 0;   // its place in the request counts
    size_t max_body = MaxBody{}.bytes;
  };

  // Registers the handler of an exact path; "/" is also the catch-all.
  void add(std::string path, Handler handler, QuickHandler quick = {}, MaxBody max_body = {});
  void add(std::string path, Handler handler, MaxBody max_body) {
    add(std::move(path), std::move(handler), QuickHandler(), max_body);
  }

  // The body limit of a request with this method and target, from the route
  // it will go to (for a path redirected to its canonical form, the
  // canonical path's route): 0 for GET, HEAD and targets answered here
  // without a handler. With `found`, the route is left there when the
  // target is already canonical (else null), for resolve() to take.
  size_t bodyLimit(std::string_view method, std::string_view target,
                   const Route** found = nullptr) const;
  size_t size() const { return routes_.size(); }
  // The paths registered, in ascending order: what the table answers, for
  // whoever documents it.
  std::vector<std::string> paths() const;

  // The route of the request, or null when the request was answered here:
  // 400 for a bad target, 301 to the canonical path, 404 without a route.
  // `found`: what bodyLimit() found for this request's head, which spares
  // looking it up again.
  const Route* resolve(const Request& request, Response& response,
                       const Route* found = nullptr) const;

  boost::asio::awaitable<void> dispatch(const Request& request, Response& response) const;

  // Requests counted so far (while metrics are on), by the route that
  // answered them, with "(bad target)" and "(redirect)" for the requests
  // answered here; only routes that were asked for.
  std::vector<std::pair<std::string, uint64_t>> requestCounts() const;

 private:
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Route* find(std::string_view path) const;

  void count(uint32_t slot) const {
    if (metrics::enabled()) counts_->add(slot);
  }

  static constexpr uint32_t kBadTargetSlot = 0, kRedirectSlot = 1, kNotFoundSlot = 2;
  static constexpr uint32_t kMaxRoutes = 64;
  std::unordered_map<std::string, Route, PathHash, std::equal_to<>> routes_;
  std::unique_ptr<metrics::Counters<kMaxRoutes>> counts_ =
      std::make_unique<metrics::Counters<kMaxRoutes>>();
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_ROUTER_H_
