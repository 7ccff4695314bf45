// A document kept in memory that behaves like a key of a shared store: it
// is written only over the version last read or written, and another
// instance may change it at any time (`meanwhile`, run just before each
// write, stands for one).
#ifndef QUAYLOCK_TESTS_STORE_FAKE_SHARED_DOCUMENT_H_
#define QUAYLOCK_TESTS_STORE_FAKE_SHARED_DOCUMENT_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "store/document.h"

namespace quaylock::testing {

class FakeSharedDocument : public store::Document {
 public:
  explicit FakeSharedDocument(std::string name) : name_(std::move(name)) {}

  // What the store holds now, and how often it was written and refused.
  bool exists = false;
  std::string stored;
  int writes = 0;
  int conflicts = 0;
  // Runs before each write, with the write's number (1 for the first).
  std::function<void(FakeSharedDocument&, int)> meanwhile;

  // Another instance's change.
  void storeElsewhere(std::string bytes) {
    exists = true;
    stored = std::move(bytes);
    ++version_;
  }

  const std::string& name() const override { return name_; }

  Result<Read> read(bool always) override {
    if (!always && seen_ == version_) return Read{.changed = false};
    seen_ = version_;
    return Read{.missing = !exists, .bytes = stored};
  }

  store::StoreStatus write(std::string_view bytes) override {
    ++writes;
    if (meanwhile) meanwhile(*this, writes);
    if (seen_ != version_) {
      ++conflicts;
      return store::storeFail(store::StoreErrorKind::kConflict,
                              name_ + " was changed by another writer");
    }
    storeElsewhere(std::string(bytes));
    seen_ = version_;
    return {};
  }

 private:
  const std::string name_;
  int version_ = 0;
  int seen_ = -1;
};

}  // namespace quaylock::testing

#endif  // QUAYLOCK_TESTS_STORE_FAKE_SHARED_DOCUMENT_H_
