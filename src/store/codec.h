// The JSON forms of the policy file, the settings file and the address
// lists inside them, and the console API's form of rules and lists. The
// text written for a file is its exact content: two-space indentation, keys
// in a fixed order, proxy names in ascending byte order, no newline after
// the final brace.
#ifndef QUAYLOCK_STORE_CODEC_H_
#define QUAYLOCK_STORE_CODEC_H_

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/write.h"
#include "store/model.h"
#include "store/state.h"

namespace quaylock::store {

// A lifetime as written in rules and requests: a duration from 1s to 3650d
// ("30m", "8h", "7d", "1h30m"); nullopt for anything else.
std::optional<std::chrono::seconds> parseLifetime(std::string_view text);

// The lifetime a rule's "selfServiceTTL" gives self-service entries: 0 for
// the empty text (no expiry), else parseLifetime's; anything else fails
// naming the text.
Result<std::chrono::seconds> selfServiceTTL(std::string_view text);

// Reads an address list in either of its forms, decided by the first
// element: texts (["10.0.0.1", ...], each an entry with unknown time) or
// objects ({"ip", "addedAt", "location"}, each key optional, null giving an
// empty entry). Null reads as an empty list. "ip" is kept as given,
// "location" and "addedAt" are trimmed; an empty "addedAt" is the unknown
// time, anything else must be RFC 3339 and is held in UTC. Any element of
// the wrong kind fails the whole list; a bad time fails it with
// "addedAt: " and the time parser's message.
Result<AllowEntries> readIPEntries(const boost::json::value& value);

// The two JSON forms of address lists and rules.
enum class Form {
  // The files': each entry with "addedAt" (UTC, "Z", the zero time when
  // unknown); a rule without its name (the file keys rules by it), with only
  // the switches that are on, and "openAccess" when the rule is open.
  kFile,
  // The console API's: an empty list as null; "addedAt" in whole seconds and
  // left out when unknown; a rule with its name first as "proxyName", every
  // switch, and "restrictedAccess" repeating "ipWhitelist".
  kConsole,
};

// Writes the list as objects: "ip", "addedAt", and "location" when not
// empty. With `names` (the console form), a DNS name entry also shows what
// it stood for in that state: "resolved": {"addresses": [...], "at": time
// of the answer, "state"}, with no addresses and no "at" while never
// resolved. "state" is "pending" (not answered yet), "resolved", "failing"
// (lookups fail: "since", "cause", and "keptUntil" while the addresses
// shown still match) or "gone" (no such name, or no address: "since").
void writeIPEntries(json::Writer& w, std::span<const AllowEntry> entries, Form form,
                    const State* names = nullptr);

// Writes one rule: "ips", "token" and "allowedCountries" when not empty,
// then the switches ("hosts" after "caddyAuth", when not empty). `name` is written in the console
// form only.
void writeRule(json::Writer& w, const ProxyRule& rule, Form form, std::string_view name,
               const State* names = nullptr);

// The policy file: {"proxies": {name: rule or null}}. A rule written before
// the switches existed (neither switch, no "openAccess") is read as they
// would say it: an IP allowlist, and a country one when it lists a country.
Result<RuleMap> decodePolicyFile(std::string_view text);
// Fails when two rules list the same host pattern (checkHostsUnique), as
// decodePolicyFile() does for a file.
Status checkPolicyHosts(const RuleMap& rules);
// Writes every entry: a name without a rule becomes null.
std::string encodePolicyFile(const RuleMap& rules);
// The file of a snapshot: names without a rule are left out.
std::string encodePolicyFile(const State& policy);

// One rule kept on its own (a key per rule): the rule as the policy file
// holds it under its name, without indentation; null is a name without a
// rule. Read as decodePolicyFile() reads a rule.
Result<std::optional<ProxyRule>> decodeRuleRecord(std::string_view text);
std::string encodeRuleRecord(const ProxyRule& rule);

Result<Settings> decodeSettingsFile(std::string_view text);
std::string encodeSettingsFile(const Settings& settings);

// What is wrong with a file, from the message decodePolicyFile or
// decodeSettingsFile failed with, told without anything the file holds:
// the policy holds tokens, and proxy names only its administrators may
// see. The position of a syntax error, the kind and type of a value of the
// wrong type with the field's own key (not the path to it, which may name
// a proxy), or what kind of value was bad.
std::string reasonWithoutContent(std::string_view decode_error);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_CODEC_H_
