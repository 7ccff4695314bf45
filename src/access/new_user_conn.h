// Reading the few fields of a NewUserConn call that its decision needs,
// without building the document: the frp endpoint's body is read on every
// user connection, and a document of it costs several times the decision.
#ifndef QUAYLOCK_ACCESS_NEW_USER_CONN_H_
#define QUAYLOCK_ACCESS_NEW_USER_CONN_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quaylock::access {

// The part of a plugin request body that NewUserConn needs.
struct NewUserConnContent {
  std::string proxy_name;
  std::string proxy_name_alt;  // "proxyName": a fallback for an empty "proxy_name"
  std::string remote_addr;
};

// Reads `content.proxy_name`, `content.proxyName` and `content.remote_addr`
// from a body exactly as json::readRecord would read them from the parsed
// document (same syntax, same key matching, same choice among repeated keys,
// same failures), and fails where it would fail. The failure's message is
// only "invalid body": every failure gets the same reply.
Result<NewUserConnContent> readNewUserConn(std::string_view body);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_NEW_USER_CONN_H_
