// The route table: exact, case-sensitive paths, with "/" catching every path
// not in the table. Paths that are not in canonical form are redirected (301)
// to their canonical form before any handler runs.
#ifndef QUAYLOCK_HTTP_ROUTER_H_
#define QUAYLOCK_HTTP_ROUTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/request.h"
#include "http/response.h"

namespace quaylock::http {

using Handler = std::function<void(const Request&, Response&)>;

// Runs of "/" folded, "." and ".." resolved, a trailing "/" kept.
std::string canonicalPath(std::string_view path);

class Router {
 public:
  // Registers the handler of an exact path; "/" is also the catch-all.
  void add(std::string path, Handler handler);
  size_t size() const { return routes_.size(); }

  void dispatch(const Request& request, Response& response) const;

 private:
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Handler* find(std::string_view path) const;

  std::unordered_map<std::string, Handler, PathHash, std::equal_to<>> routes_;
};

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_ROUTER_H_
