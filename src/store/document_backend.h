// Two documents, the policy and the settings, as a backend: the files, or a
// test's stand-ins. Each document is replaced atomically on its own; a
// commit that changes both writes the policy first, and when the settings
// then fail the next load answers the policy as stored.
#ifndef QUAYLOCK_STORE_DOCUMENT_BACKEND_H_
#define QUAYLOCK_STORE_DOCUMENT_BACKEND_H_

#include <array>
#include <memory>
#include <string>

#include "store/backend.h"
#include "store/document.h"

namespace quaylock::store {

class DocumentBackend : public Backend {
 public:
  DocumentBackend(std::unique_ptr<Document> policy, std::unique_ptr<Document> settings);

  std::string name(DocumentKind kind) const override { return of(kind).name(); }
  std::string where(DocumentKind kind) const override { return of(kind).where(); }
  Loaded load(bool always) override;
  StoreResult<Version> commit(const Changes& changes, Version expected) override;

 private:
  Document& of(DocumentKind kind) const { return *documents_[static_cast<size_t>(kind)]; }

  std::array<std::unique_ptr<Document>, 2> documents_;
  // Read again at the next load even when unchanged: written by a commit
  // that then failed, so the store has not taken it in.
  std::array<bool, 2> stale_{};
  Version version_ = 1;
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_DOCUMENT_BACKEND_H_
