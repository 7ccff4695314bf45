// The general document reader that access::readNewUserConn must agree with,
// shared by its unit test and its fuzz target.
#ifndef QUAYLOCK_TESTS_ACCESS_READ_WITH_DOCUMENT_H_
#define QUAYLOCK_TESTS_ACCESS_READ_WITH_DOCUMENT_H_

#include <string_view>

#include "access/new_user_conn.h"
#include "json/read.h"

namespace quaylock::access::testing {

inline Result<NewUserConnContent> readWithDocument(std::string_view body) {
  json::Arena arena;
  Result<boost::json::value> doc = json::parseFirst(body, arena.storage());
  if (!doc) return std::unexpected(doc.error());
  NewUserConnContent content;
  Status read = json::readRecord(*doc, "request", [&](json::ObjectReader& r) {
    r.readObject("content", [&](json::ObjectReader& c) {
      c.readString("proxy_name", &content.proxy_name);
      c.readString("proxyName", &content.proxy_name_alt);
      c.readString("remote_addr", &content.remote_addr);
    });
  });
  if (!read) return std::unexpected(read.error());
  return content;
}

}  // namespace quaylock::access::testing

#endif  // QUAYLOCK_TESTS_ACCESS_READ_WITH_DOCUMENT_H_
