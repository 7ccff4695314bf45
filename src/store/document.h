// Where one of the store's two documents, the policy or the settings, is
// kept between runs, one at a time: a file, or a test's stand-in for a key
// of a shared store. DocumentBackend makes two of them a backend. Calls
// never overlap.
#ifndef QUAYLOCK_STORE_DOCUMENT_H_
#define QUAYLOCK_STORE_DOCUMENT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/backend.h"

namespace quaylock::store {

class Document {
 public:
  struct Read {
    // False: the document is exactly what was last read or written, and
    // nothing else is set.
    bool changed = true;
    bool missing = false;  // it does not exist
    std::string bytes;
  };

  virtual ~Document() = default;

  // Names the document in messages (a file's path).
  virtual const std::string& name() const = 0;

  // Where it is kept, in words for people: "file <path>" unless said
  // otherwise.
  virtual std::string where() const { return "file " + name(); }

  // What the document holds. Unless `always`, a document that is still the
  // one last read or written answers unchanged without being read. Fails
  // when it exists but cannot be read ("read <path>: permission denied");
  // that version then counts as read, so that it is reported once.
  virtual Result<Read> read(bool always) = 0;

  // Replaces the content whole, so that a crash leaves the old or the new
  // content; what was written counts as read. The error names the document.
  // A document shared with other writers writes only over the version last
  // read or written: when another writer changed it since, nothing is
  // written, the error is a kConflict, and read(false) answers what the
  // other writer stored. A file never conflicts.
  virtual StoreStatus write(std::string_view bytes) = 0;
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_DOCUMENT_H_
