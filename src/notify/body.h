// What a notification says and how each form of receiver gets it. The JSON
// form carries the whole event:
//   {"kind":"address.added","proxy":"web","address":"203.0.113.7",
//    "time":"2027-01-03T15:00:00Z","text":"…","console":"https://…", …}
// with the kind's own fields after these ("console" only with CONSOLE_URL).
// The ntfy form is the sentence as plain text with a Title header; the chat
// form {"text": sentence, "content": sentence}, the two keys incoming chat
// webhooks read.
#ifndef QUAYLOCK_NOTIFY_BODY_H_
#define QUAYLOCK_NOTIFY_BODY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/events.h"
#include "notify/targets.h"

namespace quaylock::notify {

// The human sentence of an event: "Self-service added 203.0.113.7 to web."
std::string sentence(const events::Event& event);
// "quaylock: address added" (the ntfy Title).
std::string title(const events::Event& event);

struct Request {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
};

// The request of one event for one form. With a secret, signed: an
// X-Quaylock-Signature header "sha256=" + hex HMAC-SHA-256 of the exact body
// under the secret.
Request render(const events::Event& event, Form form, std::string_view console_url,
               std::string_view secret);

// Lower-case hex HMAC-SHA-256 of `body` under `secret`.
std::string signature(std::string_view secret, std::string_view body);

}  // namespace quaylock::notify

#endif  // QUAYLOCK_NOTIFY_BODY_H_
