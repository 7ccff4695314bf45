#include "dns/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/events.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "dns/lifetime.h"
#include "dns/metrics.h"
#include "dns/name.h"
#include "dns/servers.h"

namespace quaylock::dns {
namespace {

using Clock = std::chrono::steady_clock;

// A lookup that gets no reply is given up after two tries (2 s, then 4 s):
// the name then counts as failing and is retried with the backoff.
constexpr int kTimeoutMs = 2000;
constexpr int kTries = 2;
// Lookups under way at once. A policy of a thousand names would otherwise
// send two thousand questions in one burst, more than a small server's
// socket buffer holds: most would be lost and wait out the time-out.
constexpr int kMostLookups = 32;

std::once_flag library_once;
int library_status = ARES_SUCCESS;

std::string aresText(int status) { return ares_strerror(status); }

// The addresses of an answer and its smallest TTL.
std::pair<std::vector<std::string>, std::chrono::seconds> readAnswer(const ares_addrinfo* res) {
  std::vector<addr::IP> ips;
  int ttl = std::numeric_limits<int>::max();
  for (const ares_addrinfo_node* n = res != nullptr ? res->nodes : nullptr; n != nullptr;
       n = n->ai_next) {
    addr::IP ip;
    if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      ip.bytes[10] = ip.bytes[11] = 0xff;
      std::memcpy(&ip.bytes[12], &in->sin_addr, 4);
    } else if (n->ai_family == AF_INET6 && n->ai_addr != nullptr) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    ips.push_back(ip);
    ttl = std::min(ttl, n->ai_ttl);
  }
  if (ips.empty()) ttl = 0;
  return {addressTexts(std::move(ips)), std::chrono::seconds(std::max(ttl, 0))};
}

}  // namespace

struct Resolver::Impl {
  struct Entry {
    explicit Entry(Timing timing) : life(timing) {}
    Lifetime life;
    Time resolved_at;
    NameState state = NameState::kPending;
    Time since;         // failing or gone: since when
    std::string cause;  // failing: the first failure's
    Time kept_until;    // failing: when the addresses held go
    bool in_flight = false;
    uint64_t generation = 0;  // tells a lookup of this entry from one of a forgotten one
  };

  // What a lookup's callback needs to find its entry again.
  struct Query {
    Impl* impl;
    std::string key;
    uint64_t generation;
  };

  Timing timing;
  std::function<void()> changed;
  ares_channel channel = nullptr;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};

  base::Mutex pending_mu;
  // The names last given.
  std::optional<std::set<std::string>> pending GUARDED_BY(pending_mu);

  mutable base::Mutex table_mu;
  std::shared_ptr<const NameTable> published GUARDED_BY(table_mu) =
      std::make_shared<const NameTable>();

  // The resolver thread's own.
  std::map<std::string, Entry> entries;
  std::map<ares_socket_t, short> sockets;  // what c-ares waits for on each of its sockets
  uint64_t next_generation = 0;
  int lookups = 0;     // under way, abandoned ones included
  bool dirty = false;  // entries may differ from what was published

  ~Impl() {
    if (channel != nullptr) ares_destroy(channel);  // lookups under way end with EDESTRUCTION
    if (wake_fd >= 0) close(wake_fd);
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Impl*>(data);
    if (!readable && !writable) {
      self->sockets.erase(fd);
      return;
    }
    self->sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  }

  static void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    --query->impl->lookups;
    if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION) {
      ares_freeaddrinfo(res);
      return;
    }
    query->impl->finish(*query, status, res);
    ares_freeaddrinfo(res);
  }

  void finish(const Query& query, int status, const ares_addrinfo* res) {
    auto it = entries.find(query.key);
    if (it == entries.end() || it->second.generation != query.generation) return;
    Entry& e = it->second;
    e.in_flight = false;
    const Clock::time_point now = Clock::now();
    const bool was_failing = e.life.failing();
    dirty = true;
    if (status == ARES_SUCCESS) {
      auto [addresses, ttl] = readAnswer(res);
      if (!addresses.empty()) {
        e.life.answered(std::move(addresses), ttl, now);
        e.resolved_at = Time::now();
        countLookup(LookupResult::kOk);
        setState(e, NameState::kResolved);
      } else {
        gone(e, now);
      }
    } else if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
      gone(e, now);
    } else {
      const bool held = !e.life.addresses().empty();
      countLookup(LookupResult::kFailing);
      if (e.life.failed(now)) {
        log::line("DNS lookup of " + query.key + " failed (" + aresText(status) + ")" +
                  (held ? "; its last addresses are kept until their grace ends" : ""));
      }
      if (e.state != NameState::kFailing) {
        setState(e, NameState::kFailing);
        e.cause = aresText(status);
        events::emit({.kind = events::Kind::kDnsFailing,
                      .address = query.key,
                      .fields = {{"cause", e.cause}}});
        if (std::optional<Clock::time_point> drop = e.life.dropAt()) {
          e.kept_until = wallTime(*drop, now);
        }
      }
      if (held && e.life.addresses().empty()) {
        e.kept_until = Time{};
        logDrop(query.key);
      }
      return;
    }
    if (was_failing) log::line("DNS lookup of " + query.key + " answered again");
  }

  static void gone(Entry& e, Clock::time_point now) {
    e.life.notFound(now);
    countLookup(LookupResult::kGone);
    setState(e, NameState::kGone);
  }

  // A new state starts its run now; the same state goes on as it was.
  static void setState(Entry& e, NameState state) {
    if (e.state == state) return;
    e.state = state;
    e.since = state == NameState::kResolved ? Time{} : Time::now();
    e.cause.clear();
    e.kept_until = Time{};
  }

  // The wall-clock time of a steady-clock moment, to whole seconds.
  static Time wallTime(Clock::time_point at, Clock::time_point now) {
    Time t = Time::now();
    t.seconds += std::chrono::ceil<std::chrono::seconds>(at - now).count();
    t.nanos = 0;
    return t;
  }

  void startQuery(const std::string& key, Entry& e) {
    e.in_flight = true;
    ++lookups;
    e.generation = ++next_generation;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // No sorting by reachability: it would open a socket per address.
    hints.ai_flags = ARES_AI_NOSORT;
    auto* query = new Query{this, key, e.generation};
    // May call onAnswer at once (a hosts file entry, an immediate failure).
    ares_getaddrinfo(channel, key.c_str(), nullptr, &hints, &Impl::onAnswer, query);
  }

  void applyPending() {
    std::optional<std::set<std::string>> given;
    {
      base::MutexLock lock(pending_mu);
      given.swap(pending);
    }
    if (!given) return;
    for (auto it = entries.begin(); it != entries.end();) {
      if (given->contains(it->first)) {
        ++it;
      } else {
        it = entries.erase(it);  // a lookup under way finds no entry and is dropped
        dirty = true;
      }
    }
    for (const std::string& key : *given) {
      if (entries.try_emplace(key, timing).second) dirty = true;
    }
  }

  void logDrop(const std::string& key) {
    log::line("DNS name " + key +
              " still gets no answer past its grace: its last addresses no longer match");
  }

  // Starts the lookups that are due (up to kMostLookups under way), drops
  // what ran out; the time of the next thing to do. A lookup held back by
  // the bound starts once an answer, which wakes the loop, frees a place.
  Clock::time_point step(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (auto& [key, e] : entries) {
      if (e.life.expire(now)) {
        dirty = true;
        e.kept_until = Time{};
        logDrop(key);
      }
      if (!e.in_flight && e.life.due() <= now && lookups < kMostLookups) startQuery(key, e);
      if (!e.in_flight && e.life.due() > now) next = std::min(next, e.life.due());
      if (std::optional<Clock::time_point> drop = e.life.dropAt()) next = std::min(next, *drop);
    }
    return next;
  }

  void publish() {
    if (!dirty) return;
    dirty = false;
    auto table = std::make_shared<NameTable>();
    for (const auto& [key, e] : entries) {
      table->emplace(key, Resolution{.addresses = e.life.addresses(),
                                     .resolved_at = e.resolved_at,
                                     .state = e.state,
                                     .since = e.since,
                                     .cause = e.cause,
                                     .kept_until = e.kept_until});
    }
    {
      base::MutexLock lock(table_mu);
      if (*published == *table) return;
      published = std::move(table);
    }
    if (changed) changed();
  }

  int pollTimeoutMs(Clock::time_point next, Clock::time_point now) {
    // Capped so that a far-off time never overflows; waking early is harmless.
    int64_t ms = 60'000;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      ms = std::clamp<int64_t>(left, 0, ms);
    }
    timeval cap{};
    cap.tv_sec = ms / 1000;
    cap.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    timeval out{};
    const timeval* t = ares_timeout(channel, &cap, &out);
    const int64_t ares_ms = int64_t{t->tv_sec} * 1000 + (t->tv_usec + 999) / 1000;
    return static_cast<int>(std::min(ms, ares_ms));
  }

  void run() {
    std::vector<pollfd> fds;
    while (!stopping.load()) {
      applyPending();
      Clock::time_point now = Clock::now();
      const Clock::time_point next = step(now);
      publish();
      fds.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      for (const auto& [fd, events] : sockets) fds.push_back({fd, events, 0});
      const int timeout = pollTimeoutMs(next, Clock::now());
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        log::line(std::string("DNS resolver: poll failed: ") + std::strerror(errno));
      }
      if (fds[0].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool out = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                        out ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Time-outs of lookups under way.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      publish();
    }
    ares_cancel(channel);
  }
};

Result<std::unique_ptr<Resolver>> Resolver::start(Options options, std::function<void()> changed) {
  std::vector<Server> servers;
  for (const std::string& text : options.servers) {
    Result<Server> server = parseServer(text);
    if (!server) return fail("DNS server: " + server.error().message);
    servers.push_back(*server);
  }
  std::call_once(library_once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_status != ARES_SUCCESS) {
    return fail("DNS resolver: cannot start c-ares: " + aresText(library_status));
  }

  auto impl = std::make_unique<Impl>();
  impl->timing = Timing{options.grace, options.min_ttl, options.max_ttl};
  impl->changed = std::move(changed);

  ares_options opts{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB |
             ARES_OPT_DOMAINS;
  // Entries hold full names: never try them under the search domains. The
  // flag alone does not keep ares_getaddrinfo (1.18) from them; an empty
  // list of domains does.
  opts.flags = ARES_FLAG_NOSEARCH;
  opts.domains = nullptr;
  opts.ndomains = 0;
  opts.timeout = kTimeoutMs;
  opts.tries = kTries;
  opts.sock_state_cb = &Impl::onSocketState;
  opts.sock_state_cb_data = impl.get();
  char dns_only[] = "b";
  if (!servers.empty()) {
    // The servers given answer alone: no hosts file.
    opts.lookups = dns_only;
    mask |= ARES_OPT_LOOKUPS;
  }
  if (int rc = ares_init_options(&impl->channel, &opts, mask); rc != ARES_SUCCESS) {
    impl->channel = nullptr;
    return fail("DNS resolver: cannot start c-ares: " + aresText(rc));
  }
  if (!servers.empty()) {
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      ares_addr_port_node& n = nodes[i];
      n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      if (servers[i].ip.is4in6()) {
        n.family = AF_INET;
        std::memcpy(&n.addr.addr4, &servers[i].ip.bytes[12], 4);
      } else {
        n.family = AF_INET6;
        std::memcpy(&n.addr.addr6, servers[i].ip.bytes.data(), 16);
      }
      n.udp_port = n.tcp_port = servers[i].port;
    }
    if (int rc = ares_set_servers_ports(impl->channel, nodes.data()); rc != ARES_SUCCESS) {
      return fail("DNS resolver: cannot use the DNS servers given: " + aresText(rc));
    }
  }
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    return fail(std::string("DNS resolver: eventfd: ") + std::strerror(errno));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    nameThisThread("ql-dns");
    raw->run();
  });
  return std::unique_ptr<Resolver>(new Resolver(std::move(impl)));
}

Resolver::Resolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Resolver::~Resolver() {
  impl_->stopping.store(true);
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Resolver::watch(std::vector<std::string> names) {
  std::set<std::string> keys;
  for (const std::string& name : names) {
    if (isHostname(name)) keys.insert(nameKey(name));
  }
  {
    base::MutexLock lock(impl_->pending_mu);
    impl_->pending = std::move(keys);
  }
  impl_->wake();
}

std::shared_ptr<const NameTable> Resolver::table() const {
  base::MutexLock lock(impl_->table_mu);
  return impl_->published;
}

}  // namespace quaylock::dns
