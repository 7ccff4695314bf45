// The geolocation client: asks the outside service over HTTPS for the
// country and location of a public address, and keeps the answers in a
// bounded in-memory cache (successes for 24 hours, failures for 5 minutes).
//
// Nothing waits on a thread: a lookup that needs the service reports its
// outcome through a callback once the request ends. Concurrent lookups of one
// uncached address share one outside request. The request stops early (or,
// still queued, never goes out) only when every caller waiting for it has
// gone away; such an abandoned request is not cached.
#ifndef QUAYLOCK_GEO_CLIENT_H_
#define QUAYLOCK_GEO_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "geo/locator.h"

namespace quaylock::geo {

class HttpsGet;
struct GetOutcome;

struct ClientOptions {
  using Clock = std::chrono::steady_clock;

  // Base URL of the service (GEO_API_URL); empty: https://ipapi.co.
  std::string base_url;
  // Trusted CA certificates (SSL_CERT_FILE, SSL_CERT_DIR); both empty: the
  // system store.
  std::string ca_file;
  std::string ca_dir;
  // Time-out of one outside request, from sending to the end of the reply.
  std::chrono::milliseconds timeout{10000};
  // Most entries the cache holds; expired entries are dropped first.
  size_t cache_limit = 100000;
  // The time that entry lifetimes are counted in; empty: the steady clock.
  std::function<Clock::time_point()> now;
};

// host[:port] of the service at `base_url` (GEO_API_URL; empty: the
// default), never a user name, password, path or query it holds; empty when
// it is not a URL the client can ask.
std::string serviceHost(std::string_view base_url);
// The base URL of the service at `base_url` (the default when empty), as the
// start-up lines name it: without a user name, password or query, which may
// hold secrets; empty when it is not a URL the client can ask.
std::string serviceURL(std::string_view base_url);

class Client : public Locator {
 public:
  using Clock = ClientOptions::Clock;

  explicit Client(ClientOptions options = {});
  ~Client() override;

  // Fails with one of: "empty IP",
  // "invalid IP: ...", "IP <text> is not a public routable address",
  // "cached lookup failed for <text>", the HTTP client's message,
  // "<host> returned status <n>", the JSON reader's message, or
  // "<host> returned empty country_code for <text>".
  void lookup(const Context& ctx, std::string_view ip, Done done) override;
  // The same, waiting on the calling thread: for tests and tools.
  Result<Location> locateAndWait(const Context& ctx, std::string_view ip);

  // Ends every pending lookup as cancelled; no request goes out after this.
  void shutdown() override;

  // host[:port] of the service, as named in messages.
  const std::string& hostName() const { return host_; }
  // Entries held in the cache (valid or not yet swept).
  size_t cacheSize() const;
  // Lookups that found the same address already being asked and waited for
  // that request instead of sending their own.
  size_t sharedLookups() const { return shared_lookups_.load(); }
  // Connections opened to the service so far.
  long connectionsOpened() const;

 private:
  struct Entry {
    std::string country;
    std::string location;
    Clock::time_point expires_at;
    bool failed = false;
  };
  struct Flight;

  Clock::time_point now() const;
  // What the request for `key` gave; stores it in the cache when it counts.
  Result<Location> settle(const std::string& key, const std::string& text, Clock::time_point now,
                          GetOutcome got);
  // Ends the flight of `key`, handing its result to everyone waiting.
  void land(const std::string& key, const std::shared_ptr<Flight>& flight, Result<Location> result,
            bool abandoned);
  void storeLocked(const std::string& key, Entry entry, Clock::time_point now) REQUIRES(mu_);

  ClientOptions options_;
  std::string base_url_;  // without a trailing "/"
  std::string host_;
  std::unique_ptr<HttpsGet> http_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, Entry> cache_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
  Clock::time_point next_sweep_ GUARDED_BY(mu_);

  std::atomic<size_t> shared_lookups_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_CLIENT_H_
