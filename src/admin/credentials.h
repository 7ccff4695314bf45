// Console sign-in credentials, taken from the environment at each use.
#ifndef QUAYLOCK_ADMIN_CREDENTIALS_H_
#define QUAYLOCK_ADMIN_CREDENTIALS_H_

#include <string_view>

namespace quaylock::admin {

// Sign-in is required when PLUGIN_USER and PLUGIN_PASSWORD are both non-empty
// (white space counts as non-empty).
bool authRequired();

// Whether both texts equal PLUGIN_USER and PLUGIN_PASSWORD byte for byte.
// Nothing is trimmed. For texts of the right lengths the time taken does not
// depend on where they differ.
bool credentialsOK(std::string_view username, std::string_view password);

// Equality that looks at every byte, so its timing tells nothing about where
// two texts of one length differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_CREDENTIALS_H_
