/*
 * Checks, with fixed strings and no server, how etcd's JSON replies and endpoint lists turn into
 * typed values, and which input is refused. Keys and values travel as base64 and numbers as quoted
 * decimals, so the base64 test comes first and the reply tests build on the same encoded key. The
 * parsers return a Result: the tests assert that it holds a value before they read through it,
 * since a failed ASSERT leaves the test while EXPECT goes on. Fields missing from a reply must
 * read as zero, empty or false, not as errors.
 */
#include "etcd/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etcd/endpoint.h"

namespace quaylock::etcd {
namespace {

TEST(Base64, RoundTripsBytesAndRefusesWhatIsNotPaddedBase64) {
  // Lengths 0 to 3 cover each padding case. The last string is built with an explicit length of 5
  // because it starts with a NUL byte, which would otherwise end the literal.
  for (const std::string& bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
        std::string("/quaylock/policy"), std::string("\0\xff\x80 z", 5)}) {
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u) << text;
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
  // Pins the alphabet and padding, which a round trip alone would not: "/q/" gives "L3Ev", and the
  // one byte left over gives "YQ==".
  EXPECT_EQ(base64Encode("/q/a"), "L3EvYQ==");
  // In order: padding missing, a space inside, three padding signs, padding before the end, and
  // bytes outside ASCII. The third and fourth are 8 characters long, so a check for a multiple of
  // four does not catch them.
  for (const char* bad : {"L3EvYQ", "L3Ev YQ==", "L3EvY===", "L3E=YQ==", "\xc3\xa9xyz"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

// The end is exclusive, as in an etcd range. The last byte goes up by one, so '/' (0x2f) becomes
// '0' (0x30). A trailing 0xff cannot go up, so it is dropped and the byte before it is raised:
// "a\xff" ends at "b". When no byte is left to raise, the end is a single NUL, which etcd reads as
// no upper bound.
TEST(PrefixEnd, IsTheFirstKeyAfterEveryKeyWithThePrefix) {
  const struct {
    std::string prefix;
    std::string end;
  } cases[] = {
      {"/quaylock/", "/quaylock0"},   {"a", "b"},
      {std::string("a\xff", 2), "b"}, {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixEnd(c.prefix), c.end) << c.prefix;
}

// Replies as etcd 3.4's gateway writes them: numbers as strings, defaults
// left out.
TEST(ParseReplies, ReadsWhatTheGatewayWrites) {
  const std::string header =
      R"("header":{"cluster_id":"1","member_id":"2","revision":"7","raft_term":"2"})";
  // The create revision, mod revision and version differ (2, 5 and 3), so a parser that mixes them
  // up fails below. The result's own revision comes from the header, not from a key.
  Result<RangeResult> range = parseRange(
      "{" + header +
      R"(,"kvs":[{"key":"L3EvYQ==","create_revision":"2","mod_revision":"5","version":"3",)"
      R"("value":"aGVsbG8=","lease":"7"}],"count":"1"})");
  ASSERT_TRUE(range.has_value()) << range.error().message;
  EXPECT_EQ(range->revision, 7);
  ASSERT_EQ(range->kvs.size(), 1u);
  EXPECT_EQ(range->kvs[0].key, "/q/a");
  EXPECT_EQ(range->kvs[0].value, "hello");
  EXPECT_EQ(range->kvs[0].create_revision, 2);
  EXPECT_EQ(range->kvs[0].mod_revision, 5);
  EXPECT_EQ(range->kvs[0].version, 3);
  EXPECT_EQ(range->kvs[0].lease, 7);

  // A header alone is a valid answer that found no keys; the same reply without a header is
  // refused further down.
  Result<RangeResult> none = parseRange("{" + header + "}");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->kvs.empty());
  EXPECT_EQ(none->count, 0);

  // A failed comparison leaves "succeeded" out.
  Result<TxnResult> lost =
      parseTxn("{" + header +
               R"(,"responses":[{"response_range":{"header":{"revision":"7"},"kvs":[{"key":"YQ==",)"
               R"("mod_revision":"6","value":"Yg=="}],"count":"1"}}]})");
  ASSERT_TRUE(lost.has_value()) << lost.error().message;
  EXPECT_FALSE(lost->succeeded);
  // A lost transaction still carries results, from the operations etcd runs when the comparison
  // fails. The caller can thus read the key's current state without a second request.
  ASSERT_EQ(lost->results.size(), 1u);
  ASSERT_EQ(lost->results[0].kvs.size(), 1u);
  EXPECT_EQ(lost->results[0].kvs[0].mod_revision, 6);

  // Keep-alive replies come from a stream, so the body is wrapped in "result" and ends with a
  // newline that the parser must accept.
  Result<Lease> expired = parseKeepAlive("{\"result\":{" + header +
                                         R"(,"ID":"99"}})"
                                         "\n");
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->id, 99);
  // etcd answers for an expired lease with a TTL of zero, which the gateway leaves out, so the
  // missing field is the sign of expiry.
  EXPECT_EQ(expired->ttl, 0);

  // Not JSON, not an object, no header, a key that is not base64, and a number that is not one.
  for (const std::string& bad :
       {std::string("not json"), std::string("[1]"), std::string(R"({"kvs":[]})"),
        "{" + header + R"(,"kvs":[{"key":"*"}]})",
        "{" + header + R"(,"kvs":[{"key":"YQ==","version":"x"}]})"}) {
    Result<RangeResult> read = parseRange(bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_TRUE(read.error().message.starts_with("unexpected reply from etcd: ")) << bad;
  }
}

// Maintenance replies as etcd 3.4.23's gateway wrote them for a member
// whose database reached its quota, and for one without alarms.
TEST(ParseMaintenance, ReadsTheStatusAndTheAlarms) {
  Result<MemberStatus> full = parseMemberStatus(
      R"({"header":{"cluster_id":"15118495548433857066","member_id":"13668033151171901709",)"
      R"("revision":"25","raft_term":"2"},"version":"3.4.23","dbSize":"1675264",)"
      R"("leader":"13668033151171901709","raftIndex":"31","raftTerm":"2",)"
      R"("raftAppliedIndex":"31","errors":["memberID:13668033151171901709 alarm:NOSPACE "],)"
      R"("dbSizeInUse":"1675264"})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  // This ID is above 9223372036854775807, the largest signed 64-bit value, so IDs must be parsed
  // as unsigned.
  EXPECT_EQ(full->member_id, 13668033151171901709u);
  EXPECT_EQ(full->leader, 13668033151171901709u);
  EXPECT_EQ(full->version, "3.4.23");
  EXPECT_EQ(full->db_size, 1675264);
  EXPECT_EQ(full->db_size_in_use, 1675264);
  EXPECT_EQ(full->db_size_quota, 0);
  EXPECT_EQ(full->raft_index, 31);
  EXPECT_EQ(full->raft_term, 2);
  EXPECT_EQ(full->raft_applied_index, 31);
  // The text is kept exactly, with its trailing space.
  EXPECT_EQ(full->errors, std::vector<std::string>{"memberID:13668033151171901709 alarm:NOSPACE "});

  // Without a leader (and from 3.5, with the quota).
  Result<MemberStatus> lost =
      parseMemberStatus(R"({"header":{"member_id":"2"},"dbSize":"20480","dbSizeInUse":"16384",)"
                        R"("dbSizeQuota":"2147483648"})");
  ASSERT_TRUE(lost.has_value()) << lost.error().message;
  EXPECT_EQ(lost->leader, 0u);
  // 2147483648 is one more than a signed 32-bit integer holds.
  EXPECT_EQ(lost->db_size_quota, 2147483648);
  EXPECT_TRUE(lost->errors.empty());

  Result<std::vector<Alarm>> raised =
      parseAlarms(R"({"header":{"revision":"25"},"alarms":[{"memberID":"13668033151171901709",)"
                  R"("alarm":"NOSPACE"},{"memberID":"2","alarm":"CORRUPT"},{"memberID":"3"}]})");
  ASSERT_TRUE(raised.has_value()) << raised.error().message;
  ASSERT_EQ(raised->size(), 2u);  // the last is NONE, left out as a default
  EXPECT_EQ((*raised)[0].member_id, 13668033151171901709u);
  EXPECT_EQ((*raised)[0].type, "NOSPACE");
  EXPECT_EQ((*raised)[1].type, "CORRUPT");
  // Unlike a range or status reply, an alarm reply is accepted without a header.
  Result<std::vector<Alarm>> none = parseAlarms("{}");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(alarmListRequest(), R"({"action":"GET"})");

  // The leader "-1" is refused rather than wrapped to a huge unsigned ID, and "errors" must be an
  // array even for one message.
  for (const std::string bad :
       {"not json", R"({"dbSize":"1"})", R"({"header":{},"dbSize":"big"})",
        R"({"header":{},"leader":"-1"})", R"({"header":{},"errors":"NOSPACE"})"}) {
    Result<MemberStatus> read = parseMemberStatus(bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_TRUE(read.error().message.starts_with("unexpected reply from etcd: ")) << bad;
  }
  for (const std::string bad : {R"({"alarms":{}})", R"({"alarms":[{"memberID":"x"}]})"}) {
    EXPECT_FALSE(parseAlarms(bad).has_value()) << bad;
  }
}

TEST(ParseGatewayError, TakesTheCodeAndMessageOfBothForms) {
  // The three bodies are a flat error, an error nested under "error" as streams send it, and a
  // page that is not JSON. The nested one arrives with status 200, so the code must come from the
  // body. Only the page falls back to the HTTP status for its message, with code 2, gRPC's
  // "unknown".
  const struct {
    unsigned status;
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {401,
       R"({"error":"etcdserver: invalid auth token","message":"etcdserver: invalid auth token",)"
       R"("code":16})",
       16, "etcdserver: invalid auth token"},
      {200,
       R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader",)"
       R"("http_status":"Service Unavailable"}})",
       14, "etcdserver: no leader"},
      {502, "<html>Bad Gateway</html>", 2, "HTTP status 502"},
  };
  for (const auto& c : cases) {
    GatewayError e = parseGatewayError(c.status, c.body);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
  // The token error is recognised both bare and behind the gRPC prefix, the form a refused watch
  // gives as its cancel reason.
  EXPECT_TRUE(invalidToken("etcdserver: invalid auth token"));
  EXPECT_TRUE(
      invalidToken("rpc error: code = Unauthenticated desc = etcdserver: invalid auth token"));
  EXPECT_FALSE(invalidToken("etcdserver: user name is empty"));
  EXPECT_TRUE(memberClosing(
      parseGatewayError(499, R"({"error":"grpc: the client connection is closing","code":1,)"
                             R"("message":"grpc: the client connection is closing"})")));
  EXPECT_FALSE(
      memberClosing(parseGatewayError(503, R"({"code":14,"message":"etcdserver: no leader"})")));
}

// Lines of a watch stream as etcd 3.4 sends them.
TEST(ParseWatchLine, ReadsEventsCreationCompactionAndErrors) {
  Result<WatchMessage> created =
      parseWatchLine(R"({"result":{"header":{"revision":"3"},"created":true}})");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->revision, 3);

  // The first event has no "type" because PUT is the default value; the deletion carries a key and
  // revision but no value.
  Result<WatchMessage> events = parseWatchLine(
      R"({"result":{"header":{"revision":"4"},"events":[{"kv":{"key":"L3EvYQ==",)"
      R"("create_revision":"2","mod_revision":"3","version":"2","value":"aGVsbG8="}},)"
      R"({"type":"DELETE","kv":{"key":"L3EvYQ==","mod_revision":"4"}}]}})");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  ASSERT_EQ(events->events.size(), 2u);
  EXPECT_EQ(events->events[0].type, Event::Type::kPut);
  EXPECT_EQ(events->events[0].kv.value, "hello");
  EXPECT_EQ(events->events[1].type, Event::Type::kDelete);
  EXPECT_EQ(events->events[1].kv.key, "/q/a");
  EXPECT_EQ(events->events[1].kv.mod_revision, 4);

  // The header has no revision here, so the point from which to watch again can only be read from
  // compact_revision.
  Result<WatchMessage> compacted = parseWatchLine(
      R"({"result":{"header":{"raft_term":"2"},"canceled":true,"compact_revision":"4"}})");
  ASSERT_TRUE(compacted.has_value());
  EXPECT_TRUE(compacted->canceled);
  EXPECT_EQ(compacted->compact_revision, 4);

  // One line can say both created and canceled, so "created" alone does not prove that the watch
  // is running.
  Result<WatchMessage> refused = parseWatchLine(
      R"({"result":{"header":{"revision":"7"},"watch_id":"-1","created":true,"canceled":true,)"
      R"("cancel_reason":"rpc error: code = Unauthenticated desc = etcdserver: invalid auth token"}})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(invalidToken(refused->cancel_reason));

  // An error that etcd reports is a successful parse with `error` set. A failed Result is kept for
  // lines that cannot be understood, such as the unknown event type and the event without a key
  // below.
  Result<WatchMessage> failed =
      parseWatchLine(R"({"error":{"grpc_code":14,"message":"etcdserver: no leader"}})");
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_EQ(failed->error->message, "etcdserver: no leader");

  EXPECT_FALSE(parseWatchLine(R"({"result":{"events":[{"type":"MOVE","kv":{}}]}})").has_value());
  EXPECT_FALSE(parseWatchLine(R"({"result":{"events":[{"type":"PUT"}]}})").has_value());
}

TEST(ParseEndpoints, KeepsTheirOrderAndNamesEachAsAUrl) {
  // The list mixes spaces around commas, a trailing slash and a bracketed IPv6 address. The host
  // loses its brackets for connecting, while the URL keeps them and drops the slash.
  Result<std::vector<Endpoint>> parsed =
      parseEndpoints("https://[fd00::5]:2379, http://etcd-1.lan:2379/ ,http://10.0.0.7:12379");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0], (Endpoint{true, "fd00::5", 2379, "https://[fd00::5]:2379"}));
  EXPECT_EQ((*parsed)[1], (Endpoint{false, "etcd-1.lan", 2379, "http://etcd-1.lan:2379"}));
  EXPECT_EQ((*parsed)[2], (Endpoint{false, "10.0.0.7", 12379, "http://10.0.0.7:12379"}));
  // An unclosed bracket, user information, an empty host, a port above 65535, a port with a letter
  // in it, and a scheme other than http or https.
  for (const char* bad : {"http://[fd00::5:2379", "http://user@host:2379", "http://:2379",
                          "http://host:65536", "http://host:23x9", "ftp://host:21"}) {
    EXPECT_FALSE(parseEndpoint(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quaylock::etcd
