/*
 * Decides from Accept-Encoding text whether a client takes gzip, and compresses bytes with zlib.
 * Both acceptsGzip overloads gather what the list elements say into one Said, which allows()
 * judges once they are all read, so the order of the elements does not matter. gzip() stands apart
 * from this and keeps no state between calls.
 */
#include "http/content_coding.h"

#include <zlib.h>

#include <optional>

#include "base/ascii.h"

namespace quaylock::http {
namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a qvalue ("0", "0.5", "1.000") is above 0; nullopt when it is
// not one.
std::optional<bool> positiveQ(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  bool positive = q[0] == '1';
  if (q.size() > 1) {
    if (q[1] != '.' || q.size() > 5) return std::nullopt;
    // At most three digits follow the point, and after a leading 1 they must be zeros: "0.001" is
    // positive, "0.000" is not, "1.001" is unreadable.
    for (char c : q.substr(2)) {
      if (c < '0' || c > '9' || (q[0] == '1' && c != '0')) return std::nullopt;
      if (c != '0') positive = true;
    }
  }
  return positive;
}

// What the elements say of gzip: named (and its q), "*" (and its q).
struct Said {
  // Unset (not named) differs from false (named and refused): only unset lets `any` decide.
  std::optional<bool> gzip;
  std::optional<bool> any;
};

void readElements(std::string_view value, Said* said) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view coding = trimOWS(element.substr(0, semi));
    if (coding.empty()) continue;
    std::optional<bool> positive = true;
    if (semi != std::string_view::npos) {
      const std::string_view param = trimOWS(element.substr(semi + 1));
      if (param.size() < 2 || asciiLower(param[0]) != 'q' || param[1] != '=') {
        positive = std::nullopt;
      } else {
        positive = positiveQ(trimOWS(param.substr(2)));
      }
    }
    // An unreadable q refuses instead of being skipped: "gzip;q=x, *" still names gzip, so the "*"
    // cannot allow it.
    const bool allowed = positive.value_or(false);
    if (equalsIgnoreCase(coding, "gzip") || equalsIgnoreCase(coding, "x-gzip")) {
      // Among repeats one acceptance is enough: "gzip;q=0, x-gzip" allows gzip.
      said->gzip = said->gzip.value_or(false) || allowed;
    } else if (coding == "*") {
      said->any = said->any.value_or(false) || allowed;
    }
  }
}

bool allows(const Said& said) { return said.gzip ? *said.gzip : said.any.value_or(false); }

}  // namespace

bool acceptsGzip(std::string_view accept_encoding) {
  Said said;
  readElements(accept_encoding, &said);
  return allows(said);
}

bool acceptsGzip(const Request& request) {
  // Shared by all the fields, so a "gzip;q=0" in one still overrides a "*" in another.
  Said said;
  for (const HeaderField& f : request.headerFields()) {
    if (equalsIgnoreCase(f.name, "Accept-Encoding")) readElements(f.value, &said);
  }
  return allows(said);
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // 15 window bits, plus 16: the gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // With room for deflateBound() bytes, a single deflate() call with Z_FINISH can complete the
  // stream; the bound depends on the settings made by deflateInit2().
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return done == Z_STREAM_END ? out : std::string();
}

}  // namespace quaylock::http
