// The gzip content coding of replies: whether a request takes it, and the
// coding itself (zlib's).
#ifndef QUAYLOCK_HTTP_CONTENT_CODING_H_
#define QUAYLOCK_HTTP_CONTENT_CODING_H_

#include <string>
#include <string_view>

#include "http/request.h"

namespace quaylock::http {

// Whether the Accept-Encoding fields (all of them, in order) allow gzip:
// "gzip" or "x-gzip" with a q above 0, or "*" with a q above 0 while gzip is
// not named. Names compare without regard to case; an element whose q
// cannot be read allows nothing.
bool acceptsGzip(std::string_view accept_encoding);
bool acceptsGzip(const Request& request);

// The bytes in the gzip format (RFC 1952); empty when zlib fails, and then
// the bytes are to be sent as they are.
std::string gzip(std::string_view bytes);

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_CONTENT_CODING_H_
