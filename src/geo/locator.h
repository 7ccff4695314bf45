// What the rest of the service needs from geolocation: the country code and
// location label of an address, from any of the sources: the online client
// (geo::Client), the local database (LocalLocator) or none at all
// (DisabledLocator). Tests use fakes that answer at once (ImmediateLocator).
#ifndef QUAYLOCK_GEO_LOCATOR_H_
#define QUAYLOCK_GEO_LOCATOR_H_

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace quaylock::geo {

// Where a country came from, for explanations.
enum class Source : uint8_t { kService, kCache, kDatabase, kRequest };

struct Location {
  std::string country;  // non-empty, upper case
  std::string label;    // may be empty
  Source source = Source::kService;
};

class Locator {
 public:
  // Called once with the outcome, on any thread, possibly before lookup()
  // returns. On failure the message is the one shown to clients and in
  // reject reasons.
  using Done = std::function<void(Result<Location>)>;

  virtual ~Locator() = default;
  // Starts a lookup of the address. `ctx` tells whether the caller still
  // waits; it is copied, so it need not outlive the call.
  virtual void lookup(const Context& ctx, std::string_view ip, Done done) = 0;
  // Ends the lookups still pending (their callers get an error) and lets no
  // new one wait; called before the service's io threads go away.
  virtual void shutdown() {}
  // Geolocation is turned off (GEO_DISABLE=1): every lookup fails, and the
  // checks that would look up skip it instead.
  virtual bool disabled() const { return false; }
  // The outcome when it is known at once, without waiting (a local
  // database); nullopt when lookup() must be awaited.
  virtual std::optional<Result<Location>> lookupNow(const Context&, std::string_view) {
    return std::nullopt;
  }
};

// A locator that knows its answer at once: fakes, and anything that never
// waits.
class ImmediateLocator : public Locator {
 public:
  virtual Result<Location> locateAtOnce(const Context& ctx, std::string_view ip) = 0;
  void lookup(const Context& ctx, std::string_view ip, Done done) final {
    done(locateAtOnce(ctx, ip));
  }
  std::optional<Result<Location>> lookupNow(const Context& ctx, std::string_view ip) final {
    return locateAtOnce(ctx, ip);
  }
};

// The lookup as an asynchronous operation: the completion runs on the
// caller's executor, never inside the locator.
template <class Token>
auto asyncLookup(Locator& locator, const Context& ctx, std::string_view ip, Token&& token) {
  return boost::asio::async_initiate<Token, void(Result<Location>)>(
      [&locator, &ctx, ip = std::string(ip)](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        locator.lookup(ctx, ip, [executor, shared](Result<Location> result) {
          boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
        });
      },
      token);
}

// Awaits the lookup of one address.
inline boost::asio::awaitable<Result<Location>> locate(Locator& locator, const Context& ctx,
                                                       std::string_view ip) {
  co_return co_await asyncLookup(locator, ctx, ip, boost::asio::use_awaitable);
}

}  // namespace quaylock::geo

#endif  // QUAYLOCK_GEO_LOCATOR_H_
