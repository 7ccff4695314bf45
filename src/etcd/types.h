// What the etcd client hands back: keys, values and revisions as etcd keeps
// them (keys and values are bytes; revisions count every change made to the
// whole key space).
#ifndef QUAYLOCK_ETCD_TYPES_H_
#define QUAYLOCK_ETCD_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quaylock::etcd {

// etcd's mvccpb.KeyValue.
struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;  // when the key was last created
  int64_t mod_revision = 0;     // when it was last changed
  int64_t version = 0;          // changes since it was created
  int64_t lease = 0;            // 0: none
};

struct RangeResult {
  int64_t revision = 0;  // of the whole store when this was read
  std::vector<KeyValue> kvs;
  int64_t count = 0;  // keys in the range, beyond a limit too
  bool more = false;  // a limit left some out
};

struct DeleteResult {
  int64_t revision = 0;
  int64_t deleted = 0;
};

// A comparison of a transaction: the key's field against a number.
struct Compare {
  enum class Target { kVersion, kCreate, kMod };
  enum class Relation { kEqual, kGreater, kLess, kNotEqual };
  std::string key;
  Target target = Target::kMod;
  Relation relation = Relation::kEqual;
  int64_t number = 0;

  // The key was last changed at `revision` (it exists).
  static Compare modRevision(std::string key, int64_t revision) {
    return {std::move(key), Target::kMod, Relation::kEqual, revision};
  }
  // The key does not exist.
  static Compare absent(std::string key) {
    return {std::move(key), Target::kCreate, Relation::kEqual, 0};
  }
  // The key exists as created at `revision`: the same key, not one deleted
  // and made again since.
  static Compare createdAt(std::string key, int64_t revision) {
    return {std::move(key), Target::kCreate, Relation::kEqual, revision};
  }
};

// One operation of a transaction's branch.
struct Op {
  enum class Kind { kPut, kDelete, kGet };
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;        // kPut
  int64_t lease = 0;        // kPut; 0: none
  bool prefix = false;      // kDelete, kGet: every key starting with `key`
  bool keys_only = false;   // kGet: the keys and their revisions, no values
  bool count_only = false;  // kGet: only how many keys there are
  // kGet: only keys changed at this revision or later (0: any).
  int64_t min_mod_revision = 0;

  static Op put(std::string key, std::string value, int64_t lease = 0) {
    return {Kind::kPut, std::move(key), std::move(value), lease, false};
  }
  static Op remove(std::string key, bool prefix = false) {
    return {Kind::kDelete, std::move(key), {}, 0, prefix};
  }
  static Op get(std::string key, bool prefix = false) {
    return {Kind::kGet, std::move(key), {}, 0, prefix};
  }
  static Op getKeysOnly(std::string key) {
    return {Kind::kGet, std::move(key), {}, 0, false, true};
  }
  // How many keys start with `prefix`.
  static Op countPrefix(std::string prefix) {
    return {Kind::kGet, std::move(prefix), {}, 0, true, false, true};
  }
  // The keys starting with `prefix` changed at `since` or later, without
  // their values. (etcd counts a range before it filters it by revision:
  // only the keys tell.)
  static Op keysChangedSince(std::string prefix, int64_t since) {
    return {Kind::kGet, std::move(prefix), {}, 0, true, true, false, since};
  }
};

struct Txn {
  std::vector<Compare> compare;  // all must hold
  std::vector<Op> success;       // done when they do
  std::vector<Op> failure;       // done when one does not
};

struct TxnResult {
  int64_t revision = 0;
  bool succeeded = false;
  // One per operation of the branch that was done, in order: the keys a
  // kGet read, the number of keys a kDelete removed.
  struct OpResult {
    std::vector<KeyValue> kvs;
    int64_t count = 0;  // a kGet's keys in its range
    int64_t deleted = 0;
  };
  std::vector<OpResult> results;
};

struct Lease {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds left (as granted, or after a keep-alive)
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // a delete holds the key and its mod_revision only
};

// Events of one watch reply, in the order they happened.
struct WatchBatch {
  int64_t revision = 0;
  std::vector<Event> events;
};

// What one member says of itself (etcd's maintenance Status).
struct MemberStatus {
  std::string endpoint;    // the endpoint that answered ("http://host:port")
  uint64_t member_id = 0;  // its member ID
  std::string version;     // of etcd
  int64_t db_size = 0;     // bytes of its database file
  // Bytes of it in use; the rest is free space that only a defragmentation
  // gives back.
  int64_t db_size_in_use = 0;
  // The quota (--quota-backend-bytes), where the member tells it (3.5 and
  // later); 0 otherwise.
  int64_t db_size_quota = 0;
  uint64_t leader = 0;  // 0: none known
  int64_t raft_index = 0;
  int64_t raft_term = 0;
  int64_t raft_applied_index = 0;
  // The member's own errors, as it words them (raised alarms among them).
  std::vector<std::string> errors;
};

// A raised alarm: a member out of space refuses every write ("NOSPACE"
// until it is disarmed), a corrupt one stops serving ("CORRUPT").
struct Alarm {
  uint64_t member_id = 0;
  std::string type;
};

}  // namespace quaylock::etcd

#endif  // QUAYLOCK_ETCD_TYPES_H_
