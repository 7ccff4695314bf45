// etcd's v3 HTTP/JSON gateway on the wire: request bodies built, replies
// read. The gateway speaks protobuf's JSON mapping: keys and values in
// base64, 64-bit numbers as strings, enums by name, and fields holding their
// default (0, false, empty) left out.
#ifndef QUAYLOCK_ETCD_CODEC_H_
#define QUAYLOCK_ETCD_CODEC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "etcd/types.h"

namespace quaylock::etcd {

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding, as the gateway writes it; nullopt for
// anything else.
std::optional<std::string> base64Decode(std::string_view text);

// The end of the range of keys starting with `prefix`: its last byte that
// is not 0xff, incremented, and what follows dropped; "\0" (every key) for
// a prefix of 0xff bytes only or an empty one.
std::string prefixEnd(std::string_view prefix);

// Request bodies.
// `last_first`: in descending key order (a limit then keeps the last keys).
std::string rangeRequest(std::string_view key, bool prefix, int64_t limit, bool last_first = false);
std::string putRequest(std::string_view key, std::string_view value, int64_t lease);
std::string deleteRequest(std::string_view key, bool prefix);
std::string txnRequest(const Txn& txn);
std::string leaseGrantRequest(int64_t ttl);
std::string leaseIdRequest(int64_t id);
std::string authenticateRequest(std::string_view user, std::string_view password);
std::string watchRequest(std::string_view key, bool prefix, int64_t start_revision);
// The alarms raised in the cluster ("/v3/maintenance/alarm").
std::string alarmListRequest();

// A reply other than 200, or a stream's error line: gRPC's status code and
// etcd's message ("etcdserver: ...").
struct GatewayError {
  int code = 2;  // gRPC "unknown" when the body says nothing better
  std::string message;
};
inline constexpr int kCodeInvalidArgument = 3;
inline constexpr int kCodeDeadlineExceeded = 4;
inline constexpr int kCodeUnavailable = 14;
inline constexpr int kCodeUnauthenticated = 16;

// The error a failed reply carries; `status` fills in when its body is not
// the gateway's.
GatewayError parseGatewayError(unsigned status, std::string_view body);
// The token was refused (expired, or made by a member since restarted):
// authenticate again.
bool invalidToken(std::string_view message);
// The member is stopping: its gateway's way into etcd is closed, and the
// request went no further. (Its HTTP server still answers on connections
// opened before.)
bool memberClosing(const GatewayError& error);

// Replies of 200. A reply that is not what the gateway sends is an error
// saying what is wrong with it.
Result<RangeResult> parseRange(std::string_view body);
Result<int64_t> parsePut(std::string_view body);  // the revision
Result<DeleteResult> parseDelete(std::string_view body);
Result<TxnResult> parseTxn(std::string_view body);
Result<Lease> parseLeaseGrant(std::string_view body);
Result<int64_t> parseRevision(std::string_view body);          // the header's, of any reply
Result<std::string> parseAuthenticate(std::string_view body);  // the token
// A keep-alive's reply: a stream whose first line holds the lease's
// remaining time; 0 when the lease has expired or never was.
Result<Lease> parseKeepAlive(std::string_view body);
// "/v3/maintenance/status": what the member says of itself.
Result<MemberStatus> parseMemberStatus(std::string_view body);
// "/v3/maintenance/alarm" with action GET: every alarm raised; none when
// the reply holds no "alarms". An alarm of type NONE is left out.
Result<std::vector<Alarm>> parseAlarms(std::string_view body);

// One line of a watch stream.
struct WatchMessage {
  int64_t revision = 0;
  bool created = false;
  bool canceled = false;
  int64_t compact_revision = 0;  // the start revision was compacted away
  std::string cancel_reason;
  std::vector<Event> events;
  std::optional<GatewayError> error;  // the stream itself failed
};
Result<WatchMessage> parseWatchLine(std::string_view line);

}  // namespace quaylock::etcd

#endif  // QUAYLOCK_ETCD_CODEC_H_
