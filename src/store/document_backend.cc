/*
 * Puts two separately stored documents under one in-memory version number, which load() hands out
 * and commit() demands back. It moves on when a load finds a change or a commit writes, so a
 * commit made on an older state is refused before anything is written.
 */
#include "store/document_backend.h"

#include <utility>

namespace quaylock::store {

DocumentBackend::DocumentBackend(std::unique_ptr<Document> policy,
                                 std::unique_ptr<Document> settings)
    : documents_{std::move(policy), std::move(settings)} {}

Backend::Loaded DocumentBackend::load(bool always) {
  Loaded out;
  for (size_t i = 0; i < documents_.size(); ++i) {
    const bool again = always || std::exchange(stale_[i], false);
    Result<Document::Read> read = documents_[i]->read(again);
    DocumentRead& doc = out.documents[i];
    if (!read) {
      // A document names itself before the system's reason.
      const std::string own = "read " + documents_[i]->name() + ": ";
      const std::string& message = read.error().message;
      // "read /p: permission denied" from a document named /p gives "permission denied"; a message
      // without that prefix stays out of the reason.
      doc.reason = message.starts_with(own) ? message.substr(own.size()) : "see the log";
      doc.error = read.error();
    } else {
      doc.changed = read->changed;
      doc.missing = read->missing;
      doc.bytes = std::move(read->bytes);
    }
    // Counted per document: when both changed, 5 becomes 7. Commits test only for equality, so
    // gaps do no harm.
    if (doc.changed) ++version_;
  }
  out.version = version_;
  return out;
}

StoreResult<Backend::Version> DocumentBackend::commit(const Changes& changes, Version expected) {
  if (expected != version_) {
    return storeFail(StoreErrorKind::kConflict, "the stored policy changed since it was loaded");
  }
  bool wrote = false;
  for (auto [kind, bytes] : {std::pair{DocumentKind::kPolicy, &changes.policy},
                             std::pair{DocumentKind::kSettings, &changes.settings}}) {
    if (!*bytes) continue;
    StoreStatus written = of(kind).write(**bytes);
    if (!written) {
      if (wrote) {
        // Only the policy, first in the list, can have been written here. Its document counts that
        // write as read and would answer unchanged, so the flag forces a full read.
        stale_[static_cast<size_t>(DocumentKind::kPolicy)] = true;
        ++version_;
      }
      return std::unexpected(std::move(written.error()));
    }
    wrote = true;
  }
  return ++version_;
}

}  // namespace quaylock::store
