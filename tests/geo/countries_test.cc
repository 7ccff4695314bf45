#include "geo/countries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/country.h"
#include "base/offload.h"

namespace quaylock::geo {
namespace {

// Answers from a table and counts the lookups.
class FakeLocator : public ImmediateLocator {
 public:
  // The transparent comparison lets find() take the string_view as it is, without building a
  // string.
  std::map<std::string, Location, std::less<>> known;
  int lookups = 0;
  bool off = false;  // as GEO_DISABLE=1

  bool disabled() const override { return off; }

  Result<Location> locateAtOnce(const Context&, std::string_view ip) override {
    ++lookups;
    auto it = known.find(ip);
    if (it == known.end())
      return fail("IP " + std::string(ip) + " is not a public routable address");
    return it->second;
  }
};

TEST(ValidateIPAgainstCountries, ChecksSingleAddressesAgainstTheList) {
  const std::string cidr =
      "cannot verify country for CIDR; use host IPs only when country allowlist is set, or clear "
      "countries";
  struct Case {
    const char* ip;
    std::vector<std::string> countries;
    bool geo_disabled;
    std::string want;  // empty: success
    int lookups;
  };
  const Case cases[] = {
      {"10.0.0.0/8", {"DE"}, false, cidr, 0},
      {"10.0.0.0/8", {"DE"}, true, cidr, 0},
      {"10.0.0.0/8", {}, false, "", 0},
      {"10.0.0.0/8", {"xyz"}, false, "", 0},
      {"8.8.8.8", {"DE"}, true, "", 0},
      {"10.0.0.1",
       {"DE"},
       false,
       "geo check failed: IP 10.0.0.1 is not a public routable address",
       1},
      {"8.8.8.8",
       {"DE", "FR"},
       false,
       "this whitelist only accepts IPs located in allowed countries; your IP resolves to US",
       1},
      {"8.8.8.8", {"us"}, false, "", 1},
      {"8.8.8.8", {" fr", "US "}, false, "", 1},
  };
  for (const Case& c : cases) {
    FakeLocator geo;
    geo.known["8.8.8.8"] = {"US", "Mountain View, California, United States"};
    geo.off = c.geo_disabled;
    // As the callers do: the stored list normalised.
    Status s = runToEnd(
        validateIPAgainstCountries(Context(), geo, c.ip, normalizeCountryList(c.countries)));
    EXPECT_EQ(s ? "" : s.error().message, c.want) << c.ip;
    EXPECT_EQ(geo.lookups, c.lookups) << c.ip;
  }
}

TEST(IpLocationForAdd, LooksUpSingleAddressesOnly) {
  FakeLocator geo;
  geo.known["8.8.8.8"] = {"US", "Mountain View, United States"};
  EXPECT_EQ(runToEnd(ipLocationForAdd(Context(), geo, "1.2.3.0/24")), "");
  EXPECT_EQ(geo.lookups, 0);
  // A failed lookup gives an empty label, not an error, but it still counts as a lookup, unlike
  // the range above.
  EXPECT_EQ(runToEnd(ipLocationForAdd(Context(), geo, "10.0.0.1")), "");
  EXPECT_EQ(runToEnd(ipLocationForAdd(Context(), geo, "8.8.8.8")), "Mountain View, United States");
  EXPECT_EQ(geo.lookups, 2);
}

}  // namespace
}  // namespace quaylock::geo
