#include "geo/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "addr/ip.h"
#include "base/ascii.h"
#include "base/blocking.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "geo/https_get.h"
#include "geo/label.h"
#include "geo/lookup_address.h"

namespace quaylock::geo {
namespace {

constexpr auto kSuccessLifetime = std::chrono::hours(24);
constexpr auto kFailureLifetime = std::chrono::minutes(5);
constexpr auto kSweepInterval = std::chrono::minutes(5);
constexpr auto kWaitPoll = std::chrono::milliseconds(25);
constexpr char kDefaultBaseURL[] = "https://ipapi.co";
constexpr char kUserAgent[] = "quaylock/1.0";

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// host[:port] of a URL, as messages name the service.
std::string hostOf(const std::string& url) {
  std::string out = url;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = host;
      char* port = nullptr;
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        out += ":";
        out += port;
        curl_free(port);
      }
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Whether the address part can go into a URL path as it is. Only a zone can
// bring in other characters, and "%" must start a valid escape.
bool urlSafe(std::string_view part, std::string* bad) {
  for (size_t i = 0; i < part.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(part[i]);
    if (c == '%') {
      auto hex = [&](size_t k) {
        return k < part.size() && std::isxdigit(static_cast<unsigned char>(part[k]));
      };
      if (!hex(i + 1) || !hex(i + 2)) {
        *bad = "invalid URL escape " + quote(part.substr(i, 3));
        return false;
      }
      continue;
    }
    if (std::isalnum(c) || std::strchr("-._~:[]", c) != nullptr) continue;
    *bad = "invalid character " + quote(part.substr(i, 1)) + " in URL";
    return false;
  }
  return true;
}

}  // namespace

struct Client::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // stopped because every waiter went away
  Result<Location> result = fail("lookup did not finish");
  std::vector<const Context*> waiters;  // callers waiting for the result
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  base_url_ = options_.base_url;
  if (base_url_.empty()) base_url_ = envText("GEO_API_URL");
  if (base_url_.empty()) base_url_ = kDefaultBaseURL;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  host_ = hostOf(base_url_);

  HttpsGetOptions http;
  http.user_agent = kUserAgent;
  http.timeout = options_.timeout;
  http.max_redirects = 10;
  http.ca_file = envText("SSL_CERT_FILE");
  http.ca_dir = envText("SSL_CERT_DIR");
  http_ = std::make_unique<HttpsGet>(std::move(http));
}

Client::~Client() = default;

Client::Clock::time_point Client::now() const {
  return options_.now ? options_.now() : Clock::now();
}

size_t Client::cacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

Result<Location> Client::lookupIPAPIData(const Context& ctx, std::string_view ip) {
  Result<LookupAddress> checked = checkLookupAddress(ip);
  if (!checked) return std::unexpected(checked.error());
  std::string_view text = checked->text;
  const addr::ParsedAddr* parsed = &checked->addr;

  // IPv4-mapped addresses keep their IPv6 form here, and zones stay on.
  std::string key = addr::addrText(*parsed);
  std::string part = parsed->written_v4 ? key : "[" + key + "]";
  std::string url = base_url_ + "/" + part + "/json/";
  // Nothing is ever stored for a key whose request cannot be built, so this
  // check can come before the cache.
  if (std::string bad; !urlSafe(part, &bad)) return fail("parse \"" + url + "\": " + bad);

  while (true) {
    Clock::time_point now = this->now();
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = cache_.find(key); it != cache_.end() && it->second.expires_at > now) {
        if (it->second.failed) return fail("cached lookup failed for " + std::string(text));
        return Location{it->second.country, it->second.location};
      }
      if (auto it = flights_.find(key); it != flights_.end()) {
        flight = it->second;
      } else {
        flight = std::make_shared<Flight>();
        flight->waiters.push_back(&ctx);
        flights_.emplace(key, flight);
        leader = true;
      }
    }

    if (leader) {
      bool abandoned = false;
      Result<Location> result = fail("geo lookup failed");
      try {
        result = fetch(key, url, text, now, *flight, &abandoned);
      } catch (...) {
        // Followers must not wait for a request that will never finish.
        {
          std::lock_guard lock(mu_);
          if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) {
            flights_.erase(it);
          }
        }
        {
          std::lock_guard lock(flight->mu);
          flight->done = true;
          flight->abandoned = true;
        }
        flight->cv.notify_all();
        throw;
      }
      {
        std::lock_guard lock(flight->mu);
        flight->done = true;
        flight->abandoned = abandoned;
        flight->result = result;
      }
      flight->cv.notify_all();
      return result;
    }

    shared_lookups_.fetch_add(1);
    ScopedBlocking blocking;
    std::unique_lock lock(flight->mu);
    flight->waiters.push_back(&ctx);
    while (!flight->done) {
      if (ctx.cancelled()) {
        std::erase(flight->waiters, &ctx);
        return fail("Get \"" + url + "\": context canceled");
      }
      flight->cv.wait_for(lock, kWaitPoll);
    }
    std::erase(flight->waiters, &ctx);
    // The request was dropped because everyone else left before this caller
    // joined: ask again.
    if (flight->abandoned && !ctx.cancelled()) continue;
    return flight->result;
  }
}

Result<Location> Client::fetch(const std::string& key, const std::string& url,
                               std::string_view text, Clock::time_point now, Flight& flight,
                               bool* abandoned) {
  std::optional<Entry> to_store;
  Result<Location> result = fail("");

  auto everyone_left = [&flight] {
    std::lock_guard lock(flight.mu);
    return std::all_of(flight.waiters.begin(), flight.waiters.end(),
                       [](const Context* c) { return c->cancelled(); });
  };
  GetOutcome got;
  {
    ScopedBlocking blocking;
    got = http_->get(url, everyone_left);
  }
  Entry failed{.country = {}, .location = {}, .expires_at = now + kFailureLifetime, .failed = true};
  if (got.kind == GetOutcome::Kind::kAbandoned) {
    *abandoned = true;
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
      result = fail(host_ + " returned empty country_code for " + std::string(text));
    } else {
      to_store = Entry{country, label, now + kSuccessLifetime, false};
      if (log::debugEnabled()) {
        log::debug("geo " + std::string(text) + " -> " + country + " loc=" + quote(label));
      }
      result = Location{std::move(country), std::move(label)};
    }
  }

  std::lock_guard lock(mu_);
  if (to_store) storeLocked(key, std::move(*to_store), now);
  flights_.erase(key);
  return result;
}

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
