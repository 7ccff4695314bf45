// Keeps the DNS names of allowlist entries resolved in the background, on a
// thread of its own, so that no decision ever waits for DNS: readers take the
// last published table, which changes only when an answer (or its loss)
// changes what a name stands for.
#ifndef QUAYLOCK_DNS_RESOLVER_H_
#define QUAYLOCK_DNS_RESOLVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dns/table.h"

namespace quaylock::dns {

class Resolver {
 public:
  struct Options {
    // "ip[:port]" (IPv6 as [ip]:port); empty: the system's resolv.conf.
    std::vector<std::string> servers;
    // A failing name keeps its last answer this long after it ran out.
    std::chrono::seconds grace{3600};
    // An answer's TTL is clamped to these.
    std::chrono::seconds min_ttl{30}, max_ttl{3600};
  };

  // Starts the resolver's own thread. `changed` is called (on that thread,
  // never with a lock of the resolver held) after table() changed; it must
  // not block long, and must not destroy the resolver. Fails on unusable
  // servers or a c-ares init failure.
  static Result<std::unique_ptr<Resolver>> start(Options options, std::function<void()> changed);
  ~Resolver();  // stops and joins the thread; lookups under way are abandoned

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The names to keep resolved (as written in entries; repeats and case
  // variants are one name; texts that are not DNS names are passed over).
  // New names are resolved at once; names no longer given are forgotten
  // (and leave the table).
  void watch(std::vector<std::string> names);

  // What every watched name stands for now (a name not answered yet has no
  // addresses). Never waits for DNS.
  std::shared_ptr<const NameTable> table() const;

  struct Impl;

 private:
  explicit Resolver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quaylock::dns

#endif  // QUAYLOCK_DNS_RESOLVER_H_
