// The wire texts of every code: what frps logs as the reject reason, what
// the forward-auth check answers, and what the access-denied page shows.
//
// These texts are a contract with the peers, their logs and the people who
// read them: they are kept byte for byte, in one table (texts.cc), and never
// change wording silently.
#ifndef QUAYLOCK_REPLY_TEXTS_H_
#define QUAYLOCK_REPLY_TEXTS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "reply/code.h"

namespace quaylock::reply {

struct CodeTexts {
  std::string_view name;     // codeName()
  std::string_view reason;   // refusal reason; a detail is appended after it
  int auth_status;           // forward-auth status
  std::string_view title;    // access-denied page heading
  std::string_view message;  // access-denied page sentence
};

const CodeTexts& textsOf(Code code);

// The console's answer (403) to a Host it does not serve while no sign-in
// protects it.
inline constexpr std::string_view kConsoleHostRefused =
    "forbidden: without sign-in the console answers only IP addresses, localhost and the host "
    "names in CONSOLE_HOSTS";

// The plugin endpoint's answer (403, plain text) to a peer that PLUGIN_PEERS
// does not list.
inline constexpr std::string_view kPluginPeerRefused =
    "forbidden: this address may not call the plugin endpoint (PLUGIN_PEERS)";

// The console's answer (503) to a sign-in while the shared store (etcd)
// cannot be reached: a session made now would be known to this instance
// only, and lost to the others.
// An account with a second factor signed in without its code (the reply
// also says "totp":true), or with a wrong or used one.
inline constexpr std::string_view kTotpRequired = "TOTP code required";
inline constexpr std::string_view kTotpInvalid = "Invalid or already used TOTP code";
// A request with an API key that is not (or no longer) one.
inline constexpr std::string_view kInvalidKey = "Invalid or revoked API key";

inline constexpr std::string_view kSigninUnavailable =
    "sign-in unavailable: the policy store cannot be reached; try again shortly";

// The refusal reason with its detail: "geo check failed: <detail>". Empty
// for codes that let through.
std::string reasonText(Code code, std::string_view detail);

// What the access-denied page shows for a refusal.
struct DenyView {
  std::string_view title;
  std::string_view message;
  std::string country;  // the two-letter code of a refused country, else empty
};
DenyView denyView(Code code, std::string_view detail);

// The refusal (429) of a sign-in or a token check while the client's address
// or the user name is banned for failing too often.
std::string tooManyFailuresText(std::chrono::seconds retry_after);

// The answer to a change that was sent to the shared store but whose
// outcome it could not tell (the member went away before answering): not a
// refusal, since it may yet be in force everywhere.
std::string unknownOutcomeText(std::string_view cause);

}  // namespace quaylock::reply

#endif  // QUAYLOCK_REPLY_TEXTS_H_
