// The wire texts of JSON reading: the messages of a read that fails and the
// type names they give. They reach clients (a geolocation reply that does
// not read becomes part of a refusal reason), logs and start-up errors, and
// existing clients and the people reading them match on these exact words:
// they are a contract, kept byte for byte in this one table. Change none of
// them.
#ifndef QUAYLOCK_JSON_TEXTS_H_
#define QUAYLOCK_JSON_TEXTS_H_

#include <string_view>

namespace quaylock::json {

// "json: cannot unmarshal <kind> into value of type <type>", and
// "json: cannot unmarshal <kind> into field <path> of type <type>".
inline constexpr std::string_view kCannotUnmarshal = "json: cannot unmarshal ";
inline constexpr std::string_view kIntoValueOfType = " into value of type ";
inline constexpr std::string_view kIntoField = " into field ";
inline constexpr std::string_view kOfType = " of type ";

// Text that is not JSON: "unexpected end of JSON input", or
// "invalid character <quoted> at offset <n> (<the parser's reason>)".
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
inline constexpr std::string_view kInvalidCharacter = "invalid character ";
inline constexpr std::string_view kAtOffset = " at offset ";

// The type names in those messages.
namespace type {

// Request bodies of the console and of the public allowlist endpoint.
inline constexpr std::string_view kLoginRequest = "main.loginRequest";
inline constexpr std::string_view kNameRequest = "main.nameRequest";
inline constexpr std::string_view kKeyRequest = "main.keyRequest";
inline constexpr std::string_view kRuleAddRequest = "main.ruleAddRequest";
inline constexpr std::string_view kSwitchRequest = "main.switchRequest";
inline constexpr std::string_view kCountriesRequest = "main.countriesRequest";
inline constexpr std::string_view kHostsRequest = "main.hostsRequest";
inline constexpr std::string_view kSettingsRequest = "main.settingsRequest";
inline constexpr std::string_view kBanLiftRequest = "main.banLiftRequest";
inline constexpr std::string_view kPublicAllowlistRequest = "main.publicWhitelistRequest";
inline constexpr std::string_view kAccessRequest = "main.accessRequest";
inline constexpr std::string_view kRequestAnswer = "main.requestAnswer";

// The geolocation service's reply.
inline constexpr std::string_view kIpapiResponse = "geo.ipapiResponse";

// The two files and what they hold.
inline constexpr std::string_view kPolicyFile = "policy file";
inline constexpr std::string_view kSettingsFile = "settings file";
inline constexpr std::string_view kMapOfRules = "map of rules";
inline constexpr std::string_view kRuleObject = "rule object";
inline constexpr std::string_view kAddressList = "address list";
inline constexpr std::string_view kAddressEntry = "address entry";

// The users file and what it holds.
inline constexpr std::string_view kUsersFile = "users file";
inline constexpr std::string_view kListOfAccounts = "list of accounts";
inline constexpr std::string_view kAccountObject = "account object";

// Field values.
inline constexpr std::string_view kString = "string";
inline constexpr std::string_view kBool = "bool";
inline constexpr std::string_view kInt = "int";
inline constexpr std::string_view kListOfString = "list of string";
inline constexpr std::string_view kObject = "object";

}  // namespace type
}  // namespace quaylock::json

#endif  // QUAYLOCK_JSON_TEXTS_H_
