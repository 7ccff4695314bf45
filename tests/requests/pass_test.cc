/*
 * Checks the signed pass that ties a proxy, an address and a time of minting together under a
 * secret. `mint` writes the time, a dot and a code over the fields; `verify` is given the proxy,
 * address and current time by the caller and accepts only a pass that fits them. Signers that hold
 * the same secret accept each other's passes, and one without a secret neither mints nor accepts.
 */
#include "requests/pass.h"

#include <gtest/gtest.h>

#include <string>

namespace quaylock::requests {
namespace {

constexpr Time kMinted{1'800'000'000, 0};

Time at(int64_t later) { return Time{kMinted.seconds + later, 0}; }

TEST(PassTest, GoodForItsProxyAndAddressForAFewMinutes) {
  const PassSigner signer(std::string(32, 'k'));
  const std::string pass = signer.mint("web", "198.51.100.7", kMinted).value();
  struct Case {
    const char* what;
    std::string pass;
    const char* proxy;
    const char* address;
    Time now;
    bool good;
  };
  std::string forged = pass;
  // Swaps the last digit for one that surely differs: 0 becomes 1, anything else 0.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // Moves the time on by one second and keeps the rest. That time is itself within the limits, so
  // only the code can give it away.
  const std::string redated = std::to_string(kMinted.seconds + 1) + pass.substr(pass.find('.'));
  // A pass is good up to one second before its lifetime ends, and from 30 seconds before its
  // minting. In the shifted row, "web1" and "98" run together to the same text as "web" and "198",
  // so only a delimiter tells them apart.
  const Case cases[] = {
      {"at once", pass, "web", "198.51.100.7", kMinted, true},
      {"just in time", pass, "web", "198.51.100.7", at(kPassLifetime.count() - 1), true},
      {"too late", pass, "web", "198.51.100.7", at(kPassLifetime.count()), false},
      {"clock stepped back a little", pass, "web", "198.51.100.7", at(-30), true},
      {"from the future", pass, "web", "198.51.100.7", at(-31), false},
      {"another address", pass, "web", "198.51.100.8", kMinted, false},
      {"another proxy", pass, "db", "198.51.100.7", kMinted, false},
      // The fields are delimited: moving a character across does not match.
      {"fields shifted", signer.mint("web1", "98.51.100.7", kMinted).value(), "web", "198.51.100.7",
       kMinted, false},
      {"forged mac", forged, "web", "198.51.100.7", kMinted, false},
      {"redated", redated, "web", "198.51.100.7", kMinted, false},
      {"another secret",
       PassSigner(std::string(32, 'j')).mint("web", "198.51.100.7", kMinted).value(), "web",
       "198.51.100.7", kMinted, false},
      {"empty", "", "web", "198.51.100.7", kMinted, false},
      {"no time", pass.substr(pass.find('.')), "web", "198.51.100.7", kMinted, false},
      {"not a number", "x" + pass, "web", "198.51.100.7", kMinted, false},
      {"mac cut short", pass.substr(0, pass.size() - 2), "web", "198.51.100.7", kMinted, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signer.verify(c.pass, c.proxy, c.address, c.now), c.good) << c.what;
  }
}

TEST(PassTest, EachProcessHasItsOwnSecret) {
  std::optional<std::string> first = randomPassSecret();
  std::optional<std::string> second = randomPassSecret();
  // Making a secret may fail and then gives nothing, so both are checked before use.
  ASSERT_TRUE(first && second);
  const PassSigner one(*first);
  const PassSigner two(*second);
  EXPECT_TRUE(one.verify(one.mint("web", "::1", kMinted).value(), "web", "::1", kMinted));
  EXPECT_FALSE(two.verify(one.mint("web", "::1", kMinted).value(), "web", "::1", kMinted));
}

TEST(PassTest, NothingWithoutASecretAndTheSharedOneOnceSet) {
  PassSigner waiting;
  EXPECT_FALSE(waiting.ready());
  EXPECT_FALSE(waiting.mint("web", "::1", kMinted));
  const PassSigner other(std::string(32, 'k'));
  const std::string pass = other.mint("web", "::1", kMinted).value();
  EXPECT_FALSE(waiting.verify(pass, "web", "::1", kMinted));
  // Another instance's page is taken once the shared secret is held.
  waiting.setSecret(std::string(32, 'k'));
  EXPECT_TRUE(waiting.ready());
  // The very pass refused above is now accepted: nothing of the earlier refusal is kept, and the
  // secret held at the time of the call decides.
  EXPECT_TRUE(waiting.verify(pass, "web", "::1", kMinted));
}

}  // namespace
}  // namespace quaylock::requests
