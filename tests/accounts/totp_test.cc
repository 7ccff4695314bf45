/*
 * Checks time-based codes, and the base32 text their secrets are written in, against published
 * vectors and fixed times. A code is made with totpCode from a step number and then given to a
 * TotpVerifier with an explicit time, so no test waits for the clock. What a verifier refuses as
 * reused depends on the UsedSteps store it was built on, so tests choose between a fresh store, a
 * shared one and one that fails.
 */
#include "accounts/totp.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "accounts/base32.h"

namespace quaylock::accounts {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 6238, appendix B: the SHA-1 key and codes.
const std::vector<uint8_t> kRfcKey = bytesOf("12345678901234567890");

// The vectors sit close to step edges: 1111111109 / 30 is step 37037036 and 1111111111 / 30 is
// step 37037037, though they are two seconds apart. 20000000000 does not fit in 32 bits, so the
// time has to stay 64 bits wide throughout.
TEST(Totp, RfcTestVectors) {
  const struct {
    int64_t time;
    const char* code;
  } cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(totpCode(kRfcKey, totpStep(c.time), 8), c.code) << c.time;
    // Six digits are the last six of the same number.
    EXPECT_EQ(totpCode(kRfcKey, totpStep(c.time)), std::string_view(c.code).substr(2)) << c.time;
  }
}

TEST(Totp, OneStepOfDriftEitherWay) {
  const int64_t now = 1111111111;
  const struct {
    int64_t offset_steps;
    TotpOutcome outcome;
  } cases[] = {
      {-2, TotpOutcome::kWrong},   {-1, TotpOutcome::kAccepted}, {0, TotpOutcome::kAccepted},
      {1, TotpOutcome::kAccepted}, {2, TotpOutcome::kWrong},
  };
  for (const auto& c : cases) {
    // A fresh store for each case keeps the outcomes independent of their order: a step accepted
    // earlier would turn the same or an older step into kReused.
    MemoryUsedSteps used;
    TotpVerifier verifier(used);
    const std::string code = totpCode(kRfcKey, totpStep(now) + c.offset_steps);
    EXPECT_EQ(verifier.verify("bob", kRfcKey, code, now), c.outcome) << c.offset_steps;
  }
}

TEST(Totp, EachCodeIsTakenOnce) {
  MemoryUsedSteps used;
  TotpVerifier verifier(used);
  const int64_t now = 2000000000;
  const std::string current = totpCode(kRfcKey, totpStep(now));
  // This code is within the one step of drift, so a fresh store would let it through; the kReused
  // below therefore comes from the used steps and not from the time window.
  const std::string earlier = totpCode(kRfcKey, totpStep(now) - 1);
  EXPECT_EQ(verifier.verify("bob", kRfcKey, current, now), TotpOutcome::kAccepted);
  EXPECT_EQ(verifier.verify("bob", kRfcKey, current, now), TotpOutcome::kReused);
  // Once a step is used, the one before it is no longer taken either.
  EXPECT_EQ(verifier.verify("bob", kRfcKey, earlier, now), TotpOutcome::kReused);
  // Steps are kept per account.
  EXPECT_EQ(verifier.verify("alice", kRfcKey, current, now), TotpOutcome::kAccepted);
  // The next step's code, 30 s later.
  const std::string next = totpCode(kRfcKey, totpStep(now) + 1);
  EXPECT_EQ(verifier.verify("bob", kRfcKey, next, now + 30), TotpOutcome::kAccepted);
}

TEST(Totp, MalformedCodesAndAnUnavailableStore) {
  MemoryUsedSteps used;
  TotpVerifier verifier(used);
  const int64_t now = 1234567890;
  const std::string code = totpCode(kRfcKey, totpStep(now));
  // In turn: empty, five digits, seven digits, a space in place of the first digit so that the
  // length is still six, and six letters.
  for (const std::string& wrong :
       {std::string(), code.substr(1), code + "0", " " + code.substr(1), std::string("abcdef")}) {
    EXPECT_EQ(verifier.verify("bob", kRfcKey, wrong, now), TotpOutcome::kWrong) << wrong;
  }
  // The code is right and the time fits, so the outcome rests on the store alone. A claim that
  // fails is kept apart from one that answers false, and the code is not accepted when its use
  // cannot be recorded.
  struct Down : UsedSteps {
    Result<bool> claim(std::string_view, int64_t) override { return fail("unreachable"); }
  } down;
  EXPECT_EQ(TotpVerifier(down).verify("bob", kRfcKey, code, now), TotpOutcome::kUnavailable);
}

TEST(Totp, SecretsAndTheirUri) {
  const std::string secret = newTotpSecret();
  // 32 characters of 5 bits are 160 bits, exactly 20 bytes, so the text needs no padding.
  EXPECT_EQ(secret.size(), 32u);
  std::optional<std::vector<uint8_t>> bytes = base32Decode(secret);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kTotpSecretBytes);
  EXPECT_NE(newTotpSecret(), secret);
  EXPECT_EQ(otpauthURI("a.b@c", "GEZDGNBV"),
            "otpauth://totp/quaylock:a.b@c?secret=GEZDGNBV&issuer=quaylock");
}

// For example "f" is 01100110: its first five bits, 01100, are 12 or M, and the other three filled
// up with zeros, 11000, are 24 or Y.
TEST(Base32, RfcVectorsWithoutPadding) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base32Encode(bytesOf(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(base32Decode(c.text), bytesOf(c.bytes)) << c.text;
  }
  // Lower case is taken when decoding, while encoding gives upper case.
  EXPECT_EQ(base32Decode("mzxw6ytboi"), bytesOf("foobar"));
  EXPECT_EQ(base32Encode(kRfcKey), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST(Base32, RefusesWhatNoEncodingGives) {
  // Padding is refused even where it would be correct. Lengths 1, 3 and 6 cannot arise, because
  // one to five bytes encode to 2, 4, 5, 7 or 8 characters. The rest hold a character outside A-Z
  // and 2-7.
  for (const char* text : {"MY======", "MZXW6YQ=", "M", "MZX", "MZXW6Y", "MZ1Q", "MZ XQ", "MZ-Q"}) {
    EXPECT_FALSE(base32Decode(text)) << text;
  }
}

}  // namespace
}  // namespace quaylock::accounts
