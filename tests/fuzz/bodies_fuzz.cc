// Request bodies read on the public paths: the plugin's NewUserConn body by
// its targeted reader, which must give exactly what the document reader
// gives, and the self-service body, whose fields must read back the same
// once written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access/new_user_conn.h"
#include "access/read_with_document.h"
#include "json/write.h"
#include "selfservice/allowlist.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkNewUserConn(std::string_view body) {
  const auto want = quaylock::access::testing::readWithDocument(body);
  const auto got = quaylock::access::readNewUserConn(body);
  check(got.has_value() == want.has_value());
  if (!want) return;
  check(got->proxy_name == want->proxy_name);
  check(got->proxy_name_alt == want->proxy_name_alt);
  check(got->remote_addr == want->remote_addr);
}

void checkPublicRequest(std::string_view body) {
  const auto read = quaylock::selfservice::readPublicRequest(body);
  if (!read) return;
  quaylock::json::Writer w;
  w.beginObject().key("token").string(read->token).key("ip").string(read->ip).endObject();
  const auto again = quaylock::selfservice::readPublicRequest(w.text());
  check(again && again->token == read->token && again->ip == read->ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkNewUserConn(body);
  checkPublicRequest(body);
  return 0;
}
