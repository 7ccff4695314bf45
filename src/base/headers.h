// Read access to the header fields of a request, for code that must not
// depend on the HTTP server (the client address in addr/).
#ifndef QUAYLOCK_BASE_HEADERS_H_
#define QUAYLOCK_BASE_HEADERS_H_

#include <optional>
#include <span>
#include <string_view>

namespace quaylock {

// One field line as received.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

class HeaderLookup {
 public:
  // The first value of a header; names compare without regard to case.
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;

  // Every field line in the order received: a header sent on several lines
  // is here once per line.
  virtual std::span<const HeaderField> headerFields() const = 0;

 protected:
  ~HeaderLookup() = default;
};

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_HEADERS_H_
