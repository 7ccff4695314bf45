// An audit line: one JSON object on one line, for every change to the policy
// or the settings, whoever made it, and for every sign-in attempt.
//
// A line holds, in this order: "time" (UTC, milliseconds, "Z"), "actor"
// ("admin", "token:<proxy>", "self-service:<proxy>", "file", "etcd",
// "expiry" or "anonymous"),
// "source" (the client address as resolved; empty for "file"), "action",
// and when they apply "proxy", "before", "after", "result" and "count" (the
// attempts a line of refused sign-ins sums up). No line ever holds a token,
// a password or a session identifier: a changed token is written as a word
// ("rotated").
#ifndef QUAYLOCK_AUDIT_LINE_H_
#define QUAYLOCK_AUDIT_LINE_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/write.h"

namespace quaylock::audit {

// The actions, a fixed set.
namespace action {
inline constexpr std::string_view kRuleAdd = "rule.add";
inline constexpr std::string_view kRuleRemove = "rule.remove";
inline constexpr std::string_view kIPAdd = "ip.add";
inline constexpr std::string_view kIPRemove = "ip.remove";
inline constexpr std::string_view kIPExpire = "ip.expire";
inline constexpr std::string_view kSwitchSet = "switch.set";
inline constexpr std::string_view kCountriesSet = "countries.set";
inline constexpr std::string_view kTokenRotate = "token.rotate";
inline constexpr std::string_view kSettingsSet = "settings.set";
inline constexpr std::string_view kPolicyReload = "policy.reload";
inline constexpr std::string_view kSettingsReload = "settings.reload";
inline constexpr std::string_view kPolicyMigrate = "policy.migrate";
inline constexpr std::string_view kSelfServiceAdd = "selfservice.add";
inline constexpr std::string_view kSelfServiceRemove = "selfservice.remove";
inline constexpr std::string_view kRuleSelfService = "rule.selfservice";
inline constexpr std::string_view kRuleHosts = "rule.hosts";
inline constexpr std::string_view kSignin = "signin";
inline constexpr std::string_view kSigninFailed = "signin.failed";
inline constexpr std::string_view kSigninRefused = "signin.refused";
// A sign-in ban lifted by an administrator.
inline constexpr std::string_view kSigninUnban = "signin.unban";
// An API key made or revoked (never its secret).
inline constexpr std::string_view kKeyAdd = "key.add";
inline constexpr std::string_view kKeyRevoke = "key.revoke";
// A visitor's access request answered in the console.
inline constexpr std::string_view kRequestApprove = "request.approve";
inline constexpr std::string_view kRequestRefuse = "request.refuse";
}  // namespace action

struct AuditEntry {
  std::string actor;
  std::string source;
  std::string action;
  std::string proxy;                         // empty: no one proxy concerned
  std::optional<boost::json::value> before;  // absent: left out
  std::optional<boost::json::value> after;
  std::string result;  // empty: left out
  uint64_t count = 0;  // the attempts a line stands for, when more than its own; 0: left out
};

// 2024-05-01T08:00:00.500Z
std::string auditTime(Time t);

// The JSON line of an entry, without its newline.
std::string auditLine(const AuditEntry& entry, Time t);

// Writes a value with every object's keys in the order they were put in
// (Writer::value sorts them), so an entry reads back as it was written.
void writeInOrder(json::Writer& w, const boost::json::value& value);

// The entries of audit lines, in the order given; a line that is not a JSON
// object is passed over.
std::vector<boost::json::value> entriesOf(const std::vector<std::string>& lines);

}  // namespace quaylock::audit

#endif  // QUAYLOCK_AUDIT_LINE_H_
