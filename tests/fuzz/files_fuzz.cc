// The policy and settings files: whatever a file holds, reading it either
// fails with a message or gives rules that are written out as a file that
// reads back to the same rules (written again, byte for byte the same).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkPolicy(std::string_view text) {
  const auto rules = quaylock::store::decodePolicyFile(text);
  if (!rules) return;
  const std::string written = quaylock::store::encodePolicyFile(*rules);
  const auto again = quaylock::store::decodePolicyFile(written);
  check(again.has_value() && *again == *rules);
  check(quaylock::store::encodePolicyFile(*again) == written);
}

void checkSettings(std::string_view text) {
  const auto settings = quaylock::store::decodeSettingsFile(text);
  if (!settings) return;
  const std::string written = quaylock::store::encodeSettingsFile(*settings);
  const auto again = quaylock::store::decodeSettingsFile(written);
  check(again.has_value() && *again == *settings);
  check(quaylock::store::encodeSettingsFile(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPolicy(text);
  checkSettings(text);
  return 0;
}
