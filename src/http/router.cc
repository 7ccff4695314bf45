/*
 * Turns a request's method and target into a route, or into a finished 400, 301 or 404 reply.
 * bodyLimit() and resolve() take the same steps: decode the path, bring it to canonical form, look
 * it up with "/" as the fallback. They must stay in step, since resolve() accepts the route
 * bodyLimit() found without checking it. While metrics are on, resolve() counts a request in
 * exactly one slot, whichever way it ends.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdlib>

#include "base/html.h"
#include "http/url_text.h"

namespace quaylock::http {
namespace {

void redirect(const Request& request, Response& response, std::string location) {
  // A short page for clients that do not follow Location on their own.
  if (request.method() == "GET" || request.method() == "HEAD") {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    // The location carries the request's own path and query, so it is escaped before it goes into
    // the markup.
    response.setBody("<a href=\"" + htmlEscaped(location) + "\">Moved Permanently</a>.\n\n");
  }
  response.setHeader("Location", location);
  response.setStatus(301);
}

void badRequest(Response& response) {
  setPlainText(response, 400, "400 Bad Request");
  response.setClose();
}

// An awaitable starts suspended, so the handler runs only once this is awaited. The frame holds
// references: the Handler that plain() made and both messages must live until then.
boost::asio::awaitable<void> runPlain(const PlainHandler& handler, const Request& request,
                                      Response& response) {
  handler(request, response);
  co_return;
}

// The path a request is routed by, percent escapes decoded (into *decoded
// when it had any): nullopt for a target no route takes. CONNECT's
// authority is taken as it is.
std::optional<std::string_view> routingPath(std::string_view method, std::string_view target,
                                            std::optional<std::string>* decoded) {
  std::string_view path = targetPath(target);
  if (method == "CONNECT") return path;
  if (target.empty() || (target.front() != '/' && target.find("://") == std::string_view::npos)) {
    return std::nullopt;
  }
  if (path.find('%') != std::string_view::npos) {
    *decoded = decodePath(path);
    if (!*decoded) return std::nullopt;
    // The view now points into the caller's string, which must outlive it.
    path = **decoded;
  }
  return path;
}

}  // namespace

Handler plain(PlainHandler handler) {
  return [handler = std::move(handler)](const Request& request, Response& response) {
    return runPlain(handler, request, response);
  };
}

bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t i = 1;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    // An empty segment is allowed only as the last: a trailing "/".
    if ((segment.empty() && end != path.size()) || segment == "." || segment == "..") return false;
    // "/a/" leaves i at 3, its size, so the loop ends and the trailing slash passes; "/a//b" has
    // an empty segment at 3 and fails.
    i = end + 1;
  }
  return true;
}

// Between segments `out` begins and ends with "/", which is what lets ".." cut back to the slash
// before. For "/a/b/..", "/a/b/" is cut to "/a/", and the last slash then goes because the input
// did not end in one: "/a".
std::string canonicalPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Drop the last segment; above the root there is nothing to drop.
      if (out.size() > 1) {
        out.pop_back();  // its trailing "/"
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(segment);
    out.push_back('/');
  }
  bool keep_slash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !keep_slash) out.pop_back();
  return out;
}

void Router::add(std::string path, Handler handler, QuickHandler quick, MaxBody max_body) {
  auto it = routes_.find(path);
  // Slots 0 to 2 count the router's own answers, so the first path gets 3 and the 61st gets 63;
  // one more aborts. A path added again keeps its slot and its count.
  const uint32_t slot = it != routes_.end()
                            ? it->second.slot
                            : static_cast<uint32_t>(kNotFoundSlot + 1 + routes_.size());
  if (slot >= kMaxRoutes) std::abort();  // a fixed table: raise kMaxRoutes
  routes_[std::move(path)] = Route{std::move(handler), std::move(quick), slot, max_body.bytes};
}

size_t Router::bodyLimit(std::string_view method, std::string_view target,
                         const Route** found) const {
  if (found != nullptr) *found = nullptr;
  if (method == "GET" || method == "HEAD") return 0;
  std::optional<std::string> decoded;
  std::optional<std::string_view> path = routingPath(method, target, &decoded);
  if (!path) return 0;
  std::string canonical;
  if (method != "CONNECT" && !isCanonicalPath(*path)) {
    canonical = canonicalPath(*path);
    path = canonical;
  }
  const Route* route = find(*path);
  // canonicalPath() gives at least "/", so an empty string here means the path was not rewritten.
  // For a rewritten one `found` stays null, or resolve() would skip the redirect.
  if (found != nullptr && canonical.empty()) *found = route;
  return route == nullptr ? 0 : route->max_body;
}

std::vector<std::pair<std::string, uint64_t>> Router::requestCounts() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  auto add = [&](std::string name, uint32_t slot) {
    if (uint64_t n = counts_->value(slot); n > 0) out.emplace_back(std::move(name), n);
  };
  add("(bad target)", kBadTargetSlot);
  add("(redirect)", kRedirectSlot);
  add("(not found)", kNotFoundSlot);
  for (const auto& [path, route] : routes_) add(path, route.slot);
  // "(" sorts before "/", so the router's own counts come ahead of paths that begin with a slash.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& [path, route] : routes_) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

const Router::Route* Router::find(std::string_view path) const {
  // The transparent hash and comparison look the view up without building a string.
  auto it = routes_.find(path);
  if (it == routes_.end()) it = routes_.find(std::string_view("/"));
  return it == routes_.end() ? nullptr : &it->second;
}

const Router::Route* Router::resolve(const Request& request, Response& response,
                                     const Route* found) const {
  if (found != nullptr) {
    count(found->slot);
    return found;
  }
  std::optional<std::string> decoded;
  const std::optional<std::string_view> path =
      routingPath(request.method(), request.target(), &decoded);
  if (!path) {
    count(kBadTargetSlot);
    badRequest(response);
    return nullptr;
  }
  // Nearly every path is already canonical; only the others are rewritten.
  if (request.method() != "CONNECT" && !isCanonicalPath(*path)) {
    // Decoding came first, so "/a/%2e%2e/b" is seen as "/a/../b" and redirected to "/b". The
    // result is plain text and must be escaped again for Location; the query was never decoded and
    // is appended as it came.
    std::string canonical = canonicalPath(*path);
    std::string location = escapePath(canonical);
    std::string_view query = request.rawQuery();
    if (!query.empty()) {
      location.push_back('?');
      location.append(query);
    }
    count(kRedirectSlot);
    redirect(request, response, std::move(location));
    return nullptr;
  }
  const Route* route = find(*path);
  if (route == nullptr) {
    count(kNotFoundSlot);
    setPlainText(response, 404, "404 page not found");
    return nullptr;
  }
  count(route->slot);
  return route;
}

boost::asio::awaitable<void> Router::dispatch(const Request& request, Response& response) const {
  const Route* route = resolve(request, response);
  if (route == nullptr) co_return;
  // The response is not reset in between: what a quick handler wrote before it returned false is
  // still there when the handler runs.
  if (route->quick && route->quick(request, response)) co_return;
  co_await route->handler(request, response);
}

}  // namespace quaylock::http
