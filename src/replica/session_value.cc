/*
 * Turns a session into the JSON kept in etcd and back. The role decides which fields are written
 * and which are demanded on reading; a value that lacks one, or has it in the wrong type, gives
 * nullopt and not a partial session. Expiry is converted between the steady clock used in memory
 * and Unix seconds, since steady times mean nothing on another machine.
 */
#include "replica/session_value.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>

#include "base/error.h"
#include "base/hex.h"
#include "json/read.h"
#include "json/write.h"

namespace quaylock::replica {
namespace {

// Uppercase digits give -1 and so make the token hash unreadable; sessionValue() writes lowercase.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Carries the time left over to the wall clock: with 30 s left at Unix time 1000 the result is
// 1030. Fractions of a second are cut off.
int64_t unixSeconds(admin::SessionClock::time_point steady) {
  const auto left = steady - admin::SessionClock::now();
  const auto wall = std::chrono::system_clock::now() + left;
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

// The reverse of unixSeconds(). A past time gives a point before now, so an expired session is
// still parsed and it is for the caller to notice.
admin::SessionClock::time_point steadyOf(int64_t unix_seconds) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  return admin::SessionClock::now() + std::chrono::duration_cast<admin::SessionClock::duration>(
                                          wall - std::chrono::system_clock::now());
}

}  // namespace

std::string sessionValue(const admin::SessionInfo& info) {
  json::Writer w;
  w.beginObject();
  // scoped is tested first, so it wins over owner. The lease is not written: the reader gets it
  // from the key.
  w.key("role").string(info.scoped ? "token" : info.owner ? "owner" : "admin");
  if (!info.account.empty()) w.key("account").string(info.account);
  if (info.owner) {
    w.key("proxies").beginArray();
    for (const std::string& proxy : info.proxies) w.string(proxy);
    w.endArray();
  }
  if (info.scoped) {
    w.key("proxy").string(info.proxy_name);
    w.key("tokenSHA256").string(hexLower(info.token_hash.data(), info.token_hash.size()));
  }
  w.key("expires").number(unixSeconds(info.expires));
  w.endObject();
  return w.take();
}

std::optional<admin::SessionInfo> parseSessionValue(std::string_view value, int64_t lease) {
  Result<boost::json::value> doc = json::parseFirst(value);
  if (!doc || !doc->is_object()) return std::nullopt;
  const boost::json::object& o = doc->get_object();
  const boost::json::value* role = o.if_contains("role");
  const boost::json::value* expires = o.if_contains("expires");
  if (role == nullptr || !role->is_string() || expires == nullptr || !expires->is_int64()) {
    return std::nullopt;
  }
  admin::SessionInfo info;
  info.expires = steadyOf(expires->get_int64());
  info.shared_until = info.expires;
  info.lease = lease;
  if (const boost::json::value* account = o.if_contains("account")) {
    // The writer leaves out an empty account, so one that is present but empty is refused.
    if (!account->is_string() || account->get_string().empty()) return std::nullopt;
    info.account = std::string(account->get_string());
  }
  if (role->get_string() == "admin") return info;
  if (role->get_string() == "owner") {
    const boost::json::value* proxies = o.if_contains("proxies");
    // An owner needs an account and a list of proxies, though the list may be empty.
    if (info.account.empty() || proxies == nullptr || !proxies->is_array()) return std::nullopt;
    for (const boost::json::value& proxy : proxies->get_array()) {
      if (!proxy.is_string()) return std::nullopt;
      info.proxies.emplace_back(proxy.get_string());
    }
    std::sort(info.proxies.begin(), info.proxies.end());
    info.owner = true;
    return info;
  }
  if (role->get_string() != "token" || !info.account.empty()) return std::nullopt;
  const boost::json::value* proxy = o.if_contains("proxy");
  const boost::json::value* token = o.if_contains("tokenSHA256");
  // The length is checked before the loop, which reads two digits for each byte of the hash
  // without further bounds checks.
  if (proxy == nullptr || !proxy->is_string() || token == nullptr || !token->is_string() ||
      token->get_string().size() != info.token_hash.size() * 2) {
    return std::nullopt;
  }
  info.scoped = true;
  info.proxy_name = std::string(proxy->get_string());
  const std::string_view digits = token->get_string();
  for (size_t i = 0; i < info.token_hash.size(); ++i) {
    const int high = hexDigit(digits[2 * i]);
    const int low = hexDigit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example "a3" gives 10 * 16 + 3 = 163.
    info.token_hash[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return info;
}

}  // namespace quaylock::replica
