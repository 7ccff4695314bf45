/*
 * Builds the JSON bodies sent to etcd's HTTP gateway and turns its replies into the structs of
 * etcd/types.h, with no I/O and no shared state. Request builders put together a json::object
 * through small helpers and serialize it. Parsers first require one whole JSON object, then read
 * fields by name through typed helpers. Absent numbers, strings and flags read as 0, empty or
 * false, because the gateway leaves defaults out. A field of the wrong form mostly ends the parse
 * with an error, which each parser hands straight up, so no half-read result gets out.
 */
#include "etcd/codec.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <charconv>

namespace quaylock::etcd {
namespace json = boost::json;
namespace {

// The standard base64 alphabet without '='; the URL-safe '-' and '_' are refused. base64Decode
// needs this check because EVP_DecodeBlock by itself skips whitespace around the text.
bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Must stay in step with targetField(): etcd compares the number found in the field that belongs
// to this target, so a mismatched pair would compare against 0.
std::string_view compareTarget(Compare::Target t) {
  switch (t) {
    case Compare::Target::kVersion:
      return "VERSION";
    case Compare::Target::kCreate:
      return "CREATE";
    case Compare::Target::kMod:
      return "MOD";
  }
  // Reached only with a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new enumerator is not handled.
  return "MOD";
}

// The name under which txnRequest() writes the number to compare with. It depends on the target
// because the protocol has one field for each kind of number.
std::string_view targetField(Compare::Target t) {
  switch (t) {
    case Compare::Target::kVersion:
      return "version";
    case Compare::Target::kCreate:
      return "create_revision";
    case Compare::Target::kMod:
      return "mod_revision";
  }
  return "mod_revision";
}

std::string_view relationName(Compare::Relation r) {
  switch (r) {
    case Compare::Relation::kEqual:
      return "EQUAL";
    case Compare::Relation::kGreater:
      return "GREATER";
    case Compare::Relation::kLess:
      return "LESS";
    case Compare::Relation::kNotEqual:
      return "NOT_EQUAL";
  }
  return "EQUAL";
}

// Shared by range requests, the reads inside a transaction and watches, which use the same names
// for key and range end. Keys are bytes in the protocol and so go as base64; 64-bit numbers go as
// decimal strings, since a JSON number may lose precision above 2^53. Despite its name,
// `newest_first` sorts by key, not by revision.
json::object rangeObject(std::string_view key, bool prefix, int64_t limit,
                         bool newest_first = false) {
  json::object o;
  o["key"] = base64Encode(key);
  if (prefix) o["range_end"] = base64Encode(prefixEnd(key));
  // A limit of 0 or below is left out, which etcd takes as no limit.
  if (limit > 0) o["limit"] = std::to_string(limit);
  if (newest_first) {
    o["sort_order"] = "DESCEND";
    o["sort_target"] = "KEY";
  }
  return o;
}

json::object putObject(std::string_view key, std::string_view value, int64_t lease) {
  json::object o;
  o["key"] = base64Encode(key);
  o["value"] = base64Encode(value);
  // Lease 0 means the key is bound to no lease, so the field is left out.
  if (lease != 0) o["lease"] = std::to_string(lease);
  return o;
}

json::object deleteObject(std::string_view key, bool prefix) {
  json::object o;
  o["key"] = base64Encode(key);
  // Without range_end etcd deletes just the one key; with it, all keys from `key` up to but not
  // including the end.
  if (prefix) o["range_end"] = base64Encode(prefixEnd(key));
  return o;
}

// Keeps the order of `ops`. etcd answers a branch with one response per operation in that order,
// and this is how a caller matches the results of parseTxn() to what it asked.
json::array opsArray(const std::vector<Op>& ops) {
  json::array out;
  for (const Op& op : ops) {
    json::object o;
    switch (op.kind) {
      case Op::Kind::kPut:
        o["request_put"] = putObject(op.key, op.value, op.lease);
        break;
      case Op::Kind::kDelete:
        o["request_delete_range"] = deleteObject(op.key, op.prefix);
        break;
      case Op::Kind::kGet: {
        // The limit is 0 here, so a read within a transaction brings every key that matches.
        json::object range = rangeObject(op.key, op.prefix, 0);
        if (op.keys_only) range["keys_only"] = true;
        if (op.count_only) range["count_only"] = true;
        // Keys last changed before this revision are filtered out by etcd; 0 leaves the filter
        // off.
        if (op.min_mod_revision > 0)
          range["min_mod_revision"] = std::to_string(op.min_mod_revision);
        o["request_range"] = std::move(range);
        break;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Marks replies that could not be understood. Errors that etcd itself reports go through fail()
// without this prefix, so the two can be told apart in a message.
std::unexpected<Error> malformed(std::string_view what) {
  return fail("unexpected reply from etcd: " + std::string(what));
}

// The text must be exactly one JSON object: anything but whitespace after it is an error. Callers
// with a streamed body therefore have to cut out a single line first.
Result<json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return malformed("not JSON (" + ec.message() + ")");
  if (!v.is_object()) return malformed("not a JSON object");
  return std::move(v.as_object());
}

// A 64-bit number, which the gateway writes as a string; missing is 0.
// "<quoted name> <what>", built by appending: GCC 12 warns wrongly
// (-Wrestrict) on "\"" + std::string(name) chains here.
std::string fieldIs(std::string_view name, std::string_view what) {
  std::string out;
  out.push_back('"');
  out.append(name);
  out.append("\" ");
  out.append(what);
  return out;
}

Result<int64_t> int64Of(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_int64()) return v->as_int64();
  // Boost.JSON uses the unsigned kind for numbers that do not fit an int64_t, hence the range
  // check before the cast.
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->as_uint64());
  }
  if (v->is_string()) {
    const json::string& s = v->as_string();
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole string has to be the number: "12x" stops early and is refused, and
    // "9223372036854775808", one above the largest int64_t, is refused as out of range.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
  }
  return malformed(fieldIs(name, "is not a number"));
}

// Reads a protocol bytes field, such as a key or value, and decodes it. An absent field gives an
// empty string, so a caller cannot tell an empty value from one left out.
Result<std::string> bytesOf(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return malformed(fieldIs(name, "is not a string"));
  }
  std::optional<std::string> out = base64Decode(v->as_string());
  if (!out) return malformed(fieldIs(name, "is not base64"));
  return std::move(*out);
}

// Lenient, unlike the number readers: anything other than a JSON true, a wrong type included,
// counts as false.
bool boolOf(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// The pointer leads into `o` and is good only while that object lives unchanged. Null covers both
// an absent field and one of another type; parseGatewayError() relies on the latter.
const json::object* objectOf(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// The header is required, since a revision of 0 made up for an absent one would look like a real
// answer to callers that go on to watch or compare from it.
Result<int64_t> headerRevision(const json::object& o) {
  const json::object* header = objectOf(o, "header");
  if (header == nullptr) return malformed("no header");
  return int64Of(*header, "revision");
}

Result<KeyValue> parseKv(const json::value& v) {
  if (!v.is_object()) return malformed("a key-value is not an object");
  const json::object& o = v.as_object();
  KeyValue kv;
  Result<std::string> key = bytesOf(o, "key");
  if (!key) return std::unexpected(key.error());
  kv.key = std::move(*key);
  Result<std::string> value = bytesOf(o, "value");
  if (!value) return std::unexpected(value.error());
  kv.value = std::move(*value);
  // The four numbers share one loop of name and destination. An absent one becomes 0; for "lease"
  // that means the key has no lease.
  for (auto [name, field] : {std::pair{"create_revision", &kv.create_revision},
                             std::pair{"mod_revision", &kv.mod_revision},
                             std::pair{"version", &kv.version}, std::pair{"lease", &kv.lease}}) {
    Result<int64_t> n = int64Of(o, name);
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  return kv;
}

Result<std::vector<KeyValue>> parseKvs(const json::object& o) {
  std::vector<KeyValue> out;
  const json::value* kvs = o.if_contains("kvs");
  // etcd leaves "kvs" out when nothing matched, so this is an empty result and not an error.
  if (kvs == nullptr || kvs->is_null()) return out;
  if (!kvs->is_array()) return malformed("\"kvs\" is not a list");
  for (const json::value& v : kvs->as_array()) {
    Result<KeyValue> kv = parseKv(v);
    if (!kv) return std::unexpected(kv.error());
    out.push_back(std::move(*kv));
  }
  return out;
}

// `need_header` is true for a reply of its own and false for a read inside a transaction, whose
// revision parseTxn() takes from the outer header; `revision` then keeps its default.
Result<RangeResult> rangeOf(const json::object& o, bool need_header) {
  RangeResult out;
  if (need_header) {
    Result<int64_t> revision = headerRevision(o);
    if (!revision) return std::unexpected(revision.error());
    out.revision = *revision;
  }
  Result<std::vector<KeyValue>> kvs = parseKvs(o);
  if (!kvs) return std::unexpected(kvs.error());
  out.kvs = std::move(*kvs);
  // The count is etcd's total of matching keys, which can be above kvs.size() when a limit cut the
  // list or only the count was asked for.
  Result<int64_t> count = int64Of(o, "count");
  if (!count) return std::unexpected(count.error());
  out.count = *count;
  out.more = boolOf(o, "more");
  return out;
}

std::string stringOf(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 1 byte gives 4 * ((1 + 2) / 3) = 4, and 4 bytes
  // give 8. EVP_EncodeBlock also writes a NUL after them, which falls on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict decoding: nullopt for a length that is no multiple of 4, for a character outside the
// alphabet, and for '=' anywhere but in the last two places. Empty text decodes to an empty
// string.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!base64Char(text[i])) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  if (text.empty()) return out;
  // EVP_DecodeBlock counts padding as zero bytes, so its result is always a multiple of 3 and the
  // padding has to come off afterwards. "YQ==" yields 3 bytes, less 2 for padding, which leaves
  // the single byte "a".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// The smallest key above every key with this prefix, for use as an exclusive end. The last byte is
// raised by one: "/a/" becomes "/a0", as '0' follows '/'. A byte 0xff cannot be raised, so it is
// dropped and the one before it is raised: "a\xff" becomes "b".
std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Unsigned access matters: where char is signed, 0xff would read as -1, pass the test below
    // and wrap to 0, giving an end below the prefix.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // No byte could be raised, so no key bounds the range from above. etcd reads a range end of a
  // single zero byte as "every key from the start key on".
  return std::string(1, '\0');
}

std::string rangeRequest(std::string_view key, bool prefix, int64_t limit, bool last_first) {
  return json::serialize(rangeObject(key, prefix, limit, last_first));
}

std::string putRequest(std::string_view key, std::string_view value, int64_t lease) {
  return json::serialize(putObject(key, value, lease));
}

std::string deleteRequest(std::string_view key, bool prefix) {
  return json::serialize(deleteObject(key, prefix));
}

// A compare of kMod, kEqual and 7 becomes target "MOD", result "EQUAL" and "mod_revision": "7".
// All compares must hold for etcd to run `success`; otherwise it runs `failure`. With no compares,
// `success` runs.
std::string txnRequest(const Txn& txn) {
  json::array compare;
  for (const Compare& c : txn.compare) {
    json::object o;
    o["key"] = base64Encode(c.key);
    o["target"] = compareTarget(c.target);
    o["result"] = relationName(c.relation);
    o[targetField(c.target)] = std::to_string(c.number);
    compare.push_back(std::move(o));
  }
  json::object o;
  o["compare"] = std::move(compare);
  o["success"] = opsArray(txn.success);
  o["failure"] = opsArray(txn.failure);
  return json::serialize(o);
}

// No ID is sent, so etcd picks one; parseLeaseGrant() reads it from the reply.
std::string leaseGrantRequest(int64_t ttl) {
  json::object o;
  o["TTL"] = std::to_string(ttl);
  return json::serialize(o);
}

std::string leaseIdRequest(int64_t id) {
  json::object o;
  o["ID"] = std::to_string(id);
  return json::serialize(o);
}

// Name and password are text fields in the protocol, so unlike keys and values they go as they are
// and not in base64.
std::string authenticateRequest(std::string_view user, std::string_view password) {
  json::object o;
  o["name"] = user;
  o["password"] = password;
  return json::serialize(o);
}

std::string watchRequest(std::string_view key, bool prefix, int64_t start_revision) {
  json::object create = rangeObject(key, prefix, 0);
  // Left out at 0 or below, which makes etcd start with the changes after the watch is created.
  if (start_revision > 0) create["start_revision"] = std::to_string(start_revision);
  json::object o;
  o["create_request"] = std::move(create);
  return json::serialize(o);
}

std::string alarmListRequest() {
  json::object o;
  o["action"] = "GET";
  return json::serialize(o);
}

// Never fails: when the body is not a JSON object or holds no message, the text stays "HTTP status
// N" and still says something. Callers that found an error inside a successful stream pass 200 as
// the status.
GatewayError parseGatewayError(unsigned status, std::string_view body) {
  GatewayError out;
  out.message = "HTTP status " + std::to_string(status);
  Result<json::object> o = parseObject(body);
  if (!o) return out;
  // Unary replies: {"error": text, "message": text, "code": n}; a stream's
  // line: {"error": {"grpc_code": n, "message": text, ...}}.
  const json::object* fields = objectOf(*o, "error");
  // In a unary reply "error" is text, so objectOf() gave null and the fields are at the top level.
  if (fields == nullptr) fields = &*o;
  if (std::string message = stringOf(*fields, "message"); !message.empty()) {
    out.message = std::move(message);
  }
  // Covers both shapes of reply. If both names were present, "grpc_code" would win as the later
  // one.
  for (std::string_view name : {"code", "grpc_code"}) {
    if (const json::value* code = fields->if_contains(name); code && code->is_int64()) {
      out.code = static_cast<int>(code->as_int64());
    }
  }
  return out;
}

// Goes by the text, looked for anywhere in the message because etcd puts a prefix before it.
bool invalidToken(std::string_view message) {
  return message.find("invalid auth token") != std::string_view::npos;
}

bool memberClosing(const GatewayError& error) {
  // gRPC's own words, whatever code the gateway maps them to.
  return error.message.find("grpc: the client connection is closing") != std::string::npos;
}

Result<RangeResult> parseRange(std::string_view body) {
  Result<json::object> o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  return rangeOf(*o, true);
}

// For replies of which the header's revision is all that is needed; the rest of the body is
// ignored.
Result<int64_t> parseRevision(std::string_view body) {
  Result<json::object> o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  return headerRevision(*o);
}

Result<int64_t> parsePut(std::string_view body) { return parseRevision(body); }

Result<DeleteResult> parseDelete(std::string_view body) {
  Result<json::object> o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  DeleteResult out;
  Result<int64_t> revision = headerRevision(*o);
  if (!revision) return std::unexpected(revision.error());
  out.revision = *revision;
  Result<int64_t> deleted = int64Of(*o, "deleted");
  if (!deleted) return std::unexpected(deleted.error());
  out.deleted = *deleted;
  return out;
}

Result<TxnResult> parseTxn(std::string_view body) {
  Result<json::object> o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  TxnResult out;
  Result<int64_t> revision = headerRevision(*o);
  if (!revision) return std::unexpected(revision.error());
  out.revision = *revision;
  // Tells which branch ran. The gateway omits a false flag, so an absent one means the `failure`
  // branch.
  out.succeeded = boolOf(*o, "succeeded");
  const json::value* responses = o->if_contains("responses");
  if (responses == nullptr || responses->is_null()) return out;
  if (!responses->is_array()) return malformed("\"responses\" is not a list");
  for (const json::value& r : responses->as_array()) {
    if (!r.is_object()) return malformed("a response is not an object");
    // Added before the kind is known, so that each response has an entry and indexes still match
    // the operations. A put matches neither case below and keeps the defaults.
    TxnResult::OpResult& result = out.results.emplace_back();
    if (const json::object* range = objectOf(r.as_object(), "response_range")) {
      Result<RangeResult> read = rangeOf(*range, false);
      if (!read) return std::unexpected(read.error());
      result.kvs = std::move(read->kvs);
      result.count = read->count;
    } else if (const json::object* del = objectOf(r.as_object(), "response_delete_range")) {
      Result<int64_t> deleted = int64Of(*del, "deleted");
      if (!deleted) return std::unexpected(deleted.error());
      result.deleted = *deleted;
    }
  }
  return out;
}

Result<Lease> parseLeaseGrant(std::string_view body) {
  Result<json::object> o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  // A grant can be turned down inside a reply that otherwise looks successful, so this is looked
  // at before the ID, and etcd's own reason is what the caller sees.
  if (std::string error = stringOf(*o, "error"); !error.empty()) return fail(error);
  Result<int64_t> id = int64Of(*o, "ID");
  if (!id) return std::unexpected(id.error());
  Result<int64_t> ttl = int64Of(*o, "TTL");
  if (!ttl) return std::unexpected(ttl.error());
  // 0 cannot be passed on as a lease: putObject() takes it for "no lease" and would write keys
  // that never expire.
  if (*id == 0) return malformed("no lease ID");
  return Lease{*id, *ttl};
}

Result<std::string> parseAuthenticate(std::string_view body) {
  Result<json::object> o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  std::string token = stringOf(*o, "token");
  // An empty token is refused here, so a successful result is always one that can be sent along.
  if (token.empty()) return malformed("no token");
  return token;
}

Result<Lease> parseKeepAlive(std::string_view body) {
  // Keep-alive is a stream in the protocol, so the body is made of lines with one JSON object
  // each. One renewal needs only the first; without a newline the whole body is taken.
  const std::string_view line = body.substr(0, body.find('\n'));
  Result<json::object> o = parseObject(line);
  if (!o) return std::unexpected(o.error());
  if (o->contains("error")) {
    GatewayError error = parseGatewayError(200, line);
    return fail(error.message);
  }
  const json::object* result = objectOf(*o, "result");
  if (result == nullptr) return malformed("no result");
  Result<int64_t> id = int64Of(*result, "ID");
  if (!id) return std::unexpected(id.error());
  // etcd answers for an expired lease with a TTL of 0, which the gateway leaves out. It comes back
  // here as a Lease with TTL 0, not as an error.
  Result<int64_t> ttl = int64Of(*result, "TTL");
  if (!ttl) return std::unexpected(ttl.error());
  return Lease{*id, *ttl};
}

// Takes one line of the stream. An error reported by etcd comes back as a good result with `error`
// set, whereas a failed Result means that the line itself could not be read.
Result<WatchMessage> parseWatchLine(std::string_view line) {
  Result<json::object> o = parseObject(line);
  if (!o) return std::unexpected(o.error());
  WatchMessage out;
  if (o->contains("error")) {
    out.error = parseGatewayError(200, line);
    return out;
  }
  const json::object* result = objectOf(*o, "result");
  if (result == nullptr) return malformed("a watch line without result");
  // The header is optional here, in contrast to the unary replies; without it `revision` keeps its
  // default.
  if (const json::object* header = objectOf(*result, "header")) {
    Result<int64_t> revision = int64Of(*header, "revision");
    if (!revision) return std::unexpected(revision.error());
    out.revision = *revision;
  }
  out.created = boolOf(*result, "created");
  out.canceled = boolOf(*result, "canceled");
  // Above 0 when the watch was canceled because its start revision had been compacted; it is then
  // the oldest revision that can still be watched from.
  Result<int64_t> compact = int64Of(*result, "compact_revision");
  if (!compact) return std::unexpected(compact.error());
  out.compact_revision = *compact;
  out.cancel_reason = stringOf(*result, "cancel_reason");
  const json::value* events = result->if_contains("events");
  // Normal for lines that carry no changes, such as the one confirming that the watch was created.
  if (events == nullptr || events->is_null()) return out;
  if (!events->is_array()) return malformed("\"events\" is not a list");
  for (const json::value& e : events->as_array()) {
    if (!e.is_object()) return malformed("an event is not an object");
    const json::object& event = e.as_object();
    Event& out_event = out.events.emplace_back();
    const std::string type = stringOf(event, "type");
    if (type == "DELETE") {
      out_event.type = Event::Type::kDelete;
    } else if (!type.empty() && type != "PUT") {
      return malformed("an event of type " + type);
    }
    const json::value* kv = event.if_contains("kv");
    if (kv == nullptr) return malformed("an event without kv");
    // For a deletion etcd sends just the key and the revision of the deletion, so the value reads
    // as empty.
    Result<KeyValue> parsed = parseKv(*kv);
    if (!parsed) return std::unexpected(parsed.error());
    out_event.kv = std::move(*parsed);
  }
  return out;
}

namespace {

// A member ID: 64 bits unsigned, which the gateway writes as a string.
Result<uint64_t> uint64Of(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return 0;
  // Both kinds are needed: Boost.JSON holds 7 as signed and turns to unsigned only above the
  // int64_t range. A negative number is refused, also as a string, since from_chars takes no minus
  // sign for an unsigned type.
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<uint64_t>(v->as_int64());
  if (v->is_string()) {
    const json::string& s = v->as_string();
    uint64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
  }
  return malformed(fieldIs(name, "is not a number"));
}

}  // namespace

Result<MemberStatus> parseMemberStatus(std::string_view body) {
  Result<json::object> o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  const json::object* header = objectOf(*o, "header");
  if (header == nullptr) return malformed("no header");
  MemberStatus out;
  Result<uint64_t> member = uint64Of(*header, "member_id");
  if (!member) return std::unexpected(member.error());
  out.member_id = *member;
  // This sits at the top level, while the member's own ID is in the header. 0 means that the
  // member knows of no leader.
  Result<uint64_t> leader = uint64Of(*o, "leader");
  if (!leader) return std::unexpected(leader.error());
  out.leader = *leader;
  out.version = stringOf(*o, "version");
  // Sizes and raft positions a member does not report stay 0 rather than failing the call.
  for (auto [name, field] :
       {std::pair{"dbSize", &out.db_size}, std::pair{"dbSizeInUse", &out.db_size_in_use},
        std::pair{"dbSizeQuota", &out.db_size_quota}, std::pair{"raftIndex", &out.raft_index},
        std::pair{"raftTerm", &out.raft_term},
        std::pair{"raftAppliedIndex", &out.raft_applied_index}}) {
    Result<int64_t> n = int64Of(*o, name);
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  if (const json::value* errors = o->if_contains("errors"); errors && !errors->is_null()) {
    if (!errors->is_array()) return malformed("\"errors\" is not a list");
    for (const json::value& e : errors->as_array()) {
      if (!e.is_string()) return malformed("an error is not a string");
      out.errors.emplace_back(e.as_string());
    }
  }
  return out;
}

// An empty list means that no alarm is raised. There can be several entries for one member, one
// for each kind of alarm.
Result<std::vector<Alarm>> parseAlarms(std::string_view body) {
  Result<json::object> o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  std::vector<Alarm> out;
  const json::value* alarms = o->if_contains("alarms");
  if (alarms == nullptr || alarms->is_null()) return out;
  if (!alarms->is_array()) return malformed("\"alarms\" is not a list");
  for (const json::value& a : alarms->as_array()) {
    if (!a.is_object()) return malformed("an alarm is not an object");
    Result<uint64_t> member = uint64Of(a.as_object(), "memberID");
    if (!member) return std::unexpected(member.error());
    // The type is left out when it holds the default, NONE.
    std::string type = stringOf(a.as_object(), "alarm");
    if (type.empty() || type == "NONE") continue;
    out.push_back({*member, std::move(type)});
  }
  return out;
}

}  // namespace quaylock::etcd
