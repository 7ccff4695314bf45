// Where the store keeps the policy and the settings between runs: the
// boundary between the store (snapshots, publishing, the order of writers)
// and a backend (files, etcd), which owns its transactions and its retries.
//
// A backend loads both documents with a version and commits a set of
// changes against the version they were made on. Its failures carry a kind
// that callers branch on; the message is for people only.
//
// Thread safety: the store calls load() and commit() with its writer mutex
// held, so they never overlap; unavailable() may be asked from any thread.
#ifndef QUAYLOCK_STORE_BACKEND_H_
#define QUAYLOCK_STORE_BACKEND_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/metrics.h"

namespace quaylock::store {

// A backend out of reach, as operators are told of it: since when, how
// many places were tried, and the last failure's full text.
struct Outage {
  std::string cause;
  Time since;
  size_t tried = 0;  // members asked each time (0: not told)
};

enum class StoreErrorKind : uint8_t {
  kConflict,        // another writer changed what the change was made on
  kUnavailable,     // the backend cannot be reached: nothing was written
  kUnknownOutcome,  // sent, but whether it was written could not be told
  kTooLarge,        // more than the backend accepts in one write
  kUnusable,        // what is stored cannot be used: it is left alone
  kIo,              // the write failed (a file's directory, the disk)
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::kIo;
  std::string message;
  // With kConflict: how long the backend wants the caller to wait before it
  // tries again (its pacing among racing writers), with no lock held.
  std::chrono::microseconds retry_after{0};

  // For callers that only show the text.
  Error toError() const { return Error{message}; }
};

template <class T>
using StoreResult = std::expected<T, StoreError>;
using StoreStatus = std::expected<void, StoreError>;

inline std::unexpected<StoreError> storeFail(StoreErrorKind kind, std::string message) {
  return std::unexpected(StoreError{kind, std::move(message)});
}

// One rule of a backend that keeps each rule apart, as a load found it.
struct RuleRead {
  std::string name;
  bool missing = false;  // it was removed
  std::string bytes;     // its record (decodeRuleRecord)
  std::string label;     // names it in messages: "etcd <key>"
  std::string where;     // where it is kept, in words: "key <key> in etcd"
};

// One document as a load found it.
struct DocumentRead {
  // False: unchanged since it was last loaded or committed; nothing else set.
  bool changed = true;
  bool missing = false;  // it does not exist
  std::string bytes;
  // It exists but cannot be read ("read <path>: permission denied"); that
  // version then counts as loaded, so that it is reported once.
  std::optional<Error> error;
  // With `error`: why, quoting nothing the document holds ("permission
  // denied").
  std::string reason;
  // The policy of a backend that keeps each rule apart, in place of
  // `bytes`: the rules that changed since the last load, or with
  // `whole_rules` every rule there is.
  bool per_rule = false;
  bool whole_rules = false;
  std::vector<RuleRead> rules;
};

// A rule written on its own: its new record, or none when it is removed.
struct RuleChange {
  std::string name;
  std::optional<std::string> record;
};

// What one commit writes: the whole new content of each document it
// changes, exactly as it is to be stored; for a backend that keeps each
// rule apart, the rules changed in place of the policy.
struct Changes {
  std::optional<std::string> policy;
  std::vector<RuleChange> rules;
  std::optional<std::string> settings;
};

class Backend {
 public:
  // Identifies what a backend holds; only ever grows.
  using Version = uint64_t;

  struct Loaded {
    std::array<DocumentRead, 2> documents;  // by DocumentKind
    Version version = 0;
  };

  virtual ~Backend() = default;

  // The document in messages ("parse <name>: ..."): a file's path.
  virtual std::string name(DocumentKind kind) const = 0;
  // Where it is kept, in words for people: "file <path>".
  virtual std::string where(DocumentKind kind) const = 0;

  // Both documents. Unless `always`, a document unchanged since it was last
  // loaded or committed answers unchanged without being read.
  virtual Loaded load(bool always) = 0;

  // Writes `changes` if what is stored is still `expected` (the version
  // the last load or commit answered), atomically for each document and,
  // where the backend can, for both together. Answers the new version.
  // kConflict: nothing was written and the next load answers what the
  // other writer stored; the caller makes its change again on it after the
  // error's retry_after. On any other failure the
  // next load answers whatever is stored now (a part may have been).
  virtual StoreResult<Version> commit(const Changes& changes, Version expected) = 0;

  // Whether it keeps each rule apart: loads answer the rules that changed
  // and commits take the rules changed, not the whole policy.
  virtual bool keepsRulesApart() const { return false; }

  // Why the backend cannot be reached now; empty while it can.
  virtual std::string unavailable() const { return {}; }
  // The same, with since when and how many members were tried.
  virtual std::optional<Outage> outage() const { return std::nullopt; }
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_BACKEND_H_
