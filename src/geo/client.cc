/*
 * Answers an address lookup from a cache, from a request already running for the same address, or
 * from a new HTTPS request. lookup() validates the text, then under mu_ finds a cached entry,
 * joins the Flight of the same key or registers a new one; only a new flight goes on to http_.
 * When the request ends, its callback runs settle(), which classifies the reply and fills the
 * cache, and then land(), which unlists the flight and answers its waiters. Waiters are called
 * back with mu_ released, since they may call into the client and take it again.
 */
#include "geo/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include "addr/ip.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "geo/https_get.h"
#include "geo/label.h"
#include "geo/lookup_address.h"
#include "geo/metrics.h"

namespace quaylock::geo {
namespace {

// Both lifetimes count from the start of the lookup, not from the reply: an answer that took 10
// seconds is kept for 10 seconds less than 24 hours.
constexpr auto kSuccessLifetime = std::chrono::hours(24);
constexpr auto kFailureLifetime = std::chrono::minutes(5);
constexpr auto kSweepInterval = std::chrono::minutes(5);
constexpr char kDefaultBaseURL[] = "https://ipapi.co";
constexpr char kUserAgent[] = "quaylock/1.0";

// The base URL requests are made under: the default when none is given,
// without a trailing "/".
std::string baseURLOf(std::string_view given) {
  std::string url(given.empty() ? std::string_view(kDefaultBaseURL) : given);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// host[:port] of a URL as libcurl, which makes the requests, reads it;
// nullopt when it cannot.
std::optional<std::string> urlHost(const std::string& url) {
  std::optional<std::string> out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = host;
      char* port = nullptr;
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        *out += ":";
        *out += port;
        curl_free(port);
      }
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// host[:port] of a URL, as messages name the service.
std::string hostOf(const std::string& url) { return urlHost(url).value_or(url); }

}  // namespace

std::string serviceHost(std::string_view base_url) {
  return urlHost(baseURLOf(base_url)).value_or(std::string());
}

std::string serviceURL(std::string_view base_url) {
  const std::string given = baseURLOf(base_url);
  std::string url;
  CURLU* u = curl_url();
  if (u == nullptr) return url;
  if (curl_url_set(u, CURLUPART_URL, given.c_str(), 0) == CURLUE_OK) {
    // A null value clears the part; the URL is then rebuilt from what is left, so the path
    // survives.
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      url = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  // As given, without the "/" libcurl adds to a bare host.
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

// One outside request and everyone waiting for its result.
struct Client::Flight {
  struct Waiter {
    Context ctx;
    std::string text;  // as the caller wrote the address
    Done done;
  };
  std::vector<Waiter> waiters;  // guarded by Client::mu_
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  base_url_ = baseURLOf(options_.base_url);
  host_ = hostOf(base_url_);

  HttpsGetOptions http;
  http.user_agent = kUserAgent;
  http.timeout = options_.timeout;
  http.max_redirects = 10;
  http.ca_file = options_.ca_file;
  http.ca_dir = options_.ca_dir;
  http_ = std::make_unique<HttpsGet>(std::move(http));
}

// Must come before the members go: http_ is declared ahead of mu_, cache_ and flights_, so on its
// own it would be destroyed after them, while its draining callbacks still use them.
Client::~Client() { shutdown(); }

void Client::shutdown() {
  // Set before the drain below: land() reads it, and would otherwise ask again for waiters who
  // have not cancelled.
  stopping_.store(true);
  http_->shutdown();
}

Client::Clock::time_point Client::now() const {
  return options_.now ? options_.now() : Clock::now();
}

long Client::connectionsOpened() const { return http_->connectionsOpened(); }

size_t Client::cacheSize() const {
  base::MutexLock lock(mu_);
  return cache_.size();
}

namespace {

// The kind of a failed lookup, for logging each kind once a minute.
std::string failureCause(const GetOutcome& got) {
  if (got.kind == GetOutcome::Kind::kFailed) return "unreachable";
  if (got.status != 200) return "status " + std::to_string(got.status);
  if (got.body_too_large) return "too large";
  return "unreadable reply";
}

}  // namespace

// Blocks until the callback has set the promise. On the request thread, an uncached address would
// wait for a result that only this same thread can deliver.
Result<Location> Client::locateAndWait(const Context& ctx, std::string_view ip) {
  std::promise<Result<Location>> promise;
  std::future<Result<Location>> future = promise.get_future();
  lookup(ctx, ip, [&promise](Result<Location> result) { promise.set_value(std::move(result)); });
  return future.get();
}

// May run `done` before returning, on the calling thread: for a refused address, a cache hit, or a
// request that ends at once because everyone has left or the client is stopping.
void Client::lookup(const Context& ctx, std::string_view ip, Done done) {
  Result<LookupAddress> checked = checkLookupAddress(ip);
  if (!checked) return done(std::unexpected(checked.error()));
  std::string_view text = checked->text;
  const addr::ParsedAddr* parsed = &checked->addr;

  // The URL holds the parsed address's canonical text only, never the
  // request's text. IPv4-mapped addresses keep their IPv6 form here.
  std::string key = addr::addrText(*parsed);
  std::string part = parsed->written_v4 ? key : "[" + key + "]";
  std::string url = base_url_ + "/" + part + "/json/";

  const Clock::time_point now = this->now();
  std::shared_ptr<Flight> flight;
  std::optional<Result<Location>> hit;
  {
    base::MutexLock lock(mu_);
    // An entry is stale at the very moment it expires, as in storeLocked()'s sweep. A stale one
    // stays in place until a sweep drops it or a newly stored result overwrites it.
    if (auto it = cache_.find(key); it != cache_.end() && it->second.expires_at > now) {
      if (it->second.failed) {
        hit = fail("cached lookup failed for " + std::string(text));
      } else {
        hit = Location{it->second.country, it->second.location, Source::kCache};
      }
    } else if (auto f = flights_.find(key); f != flights_.end()) {
      f->second->waiters.push_back({ctx, std::string(text), std::move(done)});
      shared_lookups_.fetch_add(1);
      return;
    } else {
      // Registered under the same lock as the miss, so two callers who miss together cannot both
      // send a request.
      flight = std::make_shared<Flight>();
      flight->waiters.push_back({ctx, std::string(text), std::move(done)});
      flights_.emplace(key, flight);
    }
  }
  if (hit) {
    countLookup(LookupSource::kCache, hit->has_value());
    return done(std::move(*hit));
  }

  // Polled on the request's thread: callers who went away get their answer
  // at once, and the request stops once nobody waits any more.
  auto everyone_left = [this, flight, url] {
    std::vector<Flight::Waiter> gone;
    bool nobody_left = false;
    {
      base::MutexLock lock(mu_);
      auto& waiters = flight->waiters;
      auto left = std::stable_partition(waiters.begin(), waiters.end(),
                                        [](const Flight::Waiter& w) { return !w.ctx.cancelled(); });
      gone.assign(std::make_move_iterator(left), std::make_move_iterator(waiters.end()));
      waiters.erase(left, waiters.end());
      // Someone may still join once the lock is released; land() asks again for them.
      nobody_left = waiters.empty();
    }
    for (Flight::Waiter& w : gone) w.done(fail("Get \"" + url + "\": context canceled"));
    return nobody_left;
  };
  // Read once, so that the gauge goes down exactly when it went up, even if metrics are switched
  // in between.
  const bool counted = metrics::enabled();
  if (counted) geoMetrics().in_flight.up();
  const metrics::Timer timer;
  // mu_ must not be held here: get() can run both callbacks on this thread before it returns.
  http_->get(url, everyone_left,
             [this, key, text = std::string(text), now, flight, counted, timer](GetOutcome got) {
               if (counted) {
                 geoMetrics().in_flight.down();
                 timer.stopInto(geoMetrics().service_latency);
               }
               const bool abandoned = got.kind == GetOutcome::Kind::kAbandoned;
               // settle() fills the cache before land() unlists the flight. A lookup in between
               // finds one or the other, so an answer that is cached is not asked for twice.
               Result<Location> result = settle(key, text, now, std::move(got));
               land(key, flight, std::move(result), abandoned);
             });
}

// Transport failures, statuses other than 200 and empty country codes are cached as failed;
// oversized and unreadable bodies are not, so a later lookup of the address asks again. An
// abandoned request is neither cached nor counted.
Result<Location> Client::settle(const std::string& key, const std::string& text,
                                Clock::time_point now, GetOutcome got) {
  std::optional<Entry> to_store;
  Result<Location> result = fail("");
  Entry failed{.country = {}, .location = {}, .expires_at = now + kFailureLifetime, .failed = true};
  if (got.kind == GetOutcome::Kind::kAbandoned) {
    result = fail(got.error);
  } else if (got.kind == GetOutcome::Kind::kFailed) {
    to_store = failed;
    result = fail(got.error);
  } else if (got.status != 200) {
    to_store = failed;
    result = fail(host_ + " returned status " + std::to_string(got.status));
  } else if (got.body_too_large) {
    result = fail(host_ + " reply body too large");
  } else if (Result<ipapiResponse> reply = readIpapiResponse(got.body); !reply) {
    result = fail(reply.error().message);
  } else {
    std::string country = asciiUpper(utf8::trimSpace(reply->CountryCode));
    std::string label = formatLocationLabel(*reply);
    if (country.empty()) {
      to_store = failed;
      result = fail(host_ + " returned empty country_code for " + text);
    } else {
      to_store = Entry{country, label, now + kSuccessLifetime, false};
      if (log::debugEnabled()) {
        log::debug("geo " + text + " -> " + country + " loc=" + quote(label));
      }
      result = Location{std::move(country), std::move(label)};
    }
  }
  if (to_store) {
    base::MutexLock lock(mu_);
    storeLocked(key, std::move(*to_store), now);
  }
  if (got.kind != GetOutcome::Kind::kAbandoned) {
    countLookup(LookupSource::kService, result.has_value());
    if (!result) logLookupFailure(failureCause(got), result.error().message);
  }
  return result;
}

void Client::land(const std::string& key, const std::shared_ptr<Flight>& flight,
                  Result<Location> result, bool abandoned) {
  std::vector<Flight::Waiter> waiters;
  {
    base::MutexLock lock(mu_);
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) {
      flights_.erase(it);
    }
    // Taken under the same lock that unlists the flight: after it nobody can find the flight, so
    // no waiter joins too late to be answered.
    waiters.swap(flight->waiters);
  }
  for (Flight::Waiter& w : waiters) {
    // Joined after everyone else had left, and still waiting: ask again.
    if (abandoned && !w.ctx.cancelled() && !stopping_.load()) {
      // The first such waiter starts a new flight and the others can join it. Needs mu_ free, as
      // lookup() takes it.
      lookup(w.ctx, w.text, std::move(w.done));
      continue;
    }
    w.done(result);
  }
}

// Sweeps expired entries when the interval is over or the cache is full, then makes room only for
// a key not yet present, as replacing an entry does not grow the map. With a limit of 100000 and
// all entries valid, target is 100000 - 10000 = 90000: 10000 entries go, and the new one makes
// 90001.
void Client::storeLocked(const std::string& key, Entry entry, Clock::time_point now) {
  if (now >= next_sweep_ || cache_.size() >= options_.cache_limit) {
    std::erase_if(cache_, [now](const auto& kv) { return kv.second.expires_at <= now; });
    next_sweep_ = now + kSweepInterval;
  }
  if (cache_.size() >= options_.cache_limit && !cache_.contains(key)) {
    // Still full of valid entries: drop a tenth (any of them) so that this
    // does not run again at the next insert.
    size_t target = options_.cache_limit - std::max<size_t>(1, options_.cache_limit / 10);
    while (cache_.size() > target) cache_.erase(cache_.begin());
  }
  cache_.insert_or_assign(key, std::move(entry));
}

}  // namespace quaylock::geo
