/*
 * Decides whether an address may join a rule and finds the label stored with it. Checks that need
 * no lookup run first; only when they leave the country open is the locator awaited and its answer
 * judged against the list.
 */
#include "geo/countries.h"

#include <optional>

#include "base/country.h"
#include "reply/texts.h"

namespace quaylock::geo {

namespace {

// The checks that come before the lookup: an answer, or nullopt when the
// country of the address decides.
std::optional<Status> checkWithoutLookup(const Locator& locator, std::string_view ip,
                                         const std::vector<std::string>& allowed) {
  // Comes first, so without a list even a network passes.
  if (allowed.empty()) return Status();
  if (ip.find('/') != std::string_view::npos) {
    return Status(
        fail("cannot verify country for CIDR; use host IPs only when country allowlist is set, or "
             "clear countries"));
  }
  // Comes after the network test, so a CIDR is refused under a country list even with lookups
  // disabled.
  if (locator.disabled()) return Status();
  return std::nullopt;
}

Status judge(const Result<Location>& where, const std::vector<std::string>& allowed) {
  if (!where) return fail(reply::reasonText(reply::Code::kGeoFailed, where.error().message));
  if (!countryAllowed(where->country, &allowed)) {
    return fail(reply::reasonText(reply::Code::kCountryRefused, where->country));
  }
  return {};
}

}  // namespace

// The coroutine holds references and a view, not copies, so what they refer to must outlive the
// await.
boost::asio::awaitable<Status> validateIPAgainstCountries(const Context& ctx, Locator& locator,
                                                          std::string_view ip,
                                                          const std::vector<std::string>& allowed) {
  if (std::optional<Status> done = checkWithoutLookup(locator, ip, allowed)) co_return *done;
  const Result<Location> where = co_await locate(locator, ctx, ip);
  co_return judge(where, allowed);
}

boost::asio::awaitable<std::string> ipLocationForAdd(const Context& ctx, Locator& locator,
                                                     std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) co_return std::string();
  Result<Location> where = co_await locate(locator, ctx, entry);
  co_return where ? where->label : std::string();
}

}  // namespace quaylock::geo
