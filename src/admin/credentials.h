// Console sign-in credentials, as configured (PLUGIN_USER, PLUGIN_PASSWORD).
#ifndef QUAYLOCK_ADMIN_CREDENTIALS_H_
#define QUAYLOCK_ADMIN_CREDENTIALS_H_

#include <string_view>

#include "base/config.h"

namespace quaylock::admin {

// Whether both texts equal the configured user name and password byte for byte.
// Nothing is trimmed. For texts of the right lengths the time taken does not
// depend on where they differ.
bool credentialsOK(const Config& config, std::string_view username, std::string_view password);

// Equality that looks at every byte, so its timing tells nothing about where
// two texts of one length differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_CREDENTIALS_H_
