// Percent-encoding of URL parts: decoding query components the way HTML forms
// encode them, decoding and re-encoding paths.
#ifndef QUAYLOCK_HTTP_URL_TEXT_H_
#define QUAYLOCK_HTTP_URL_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace quaylock::http {

// First value of `name` in a raw query ("a=1&b=2"), both decoded with "+" as
// a space. Pairs that contain ";" or a broken percent escape are skipped, as
// if absent; a pair without "=" has the empty value.
std::optional<std::string> findQueryValue(std::string_view raw_query, std::string_view name);

// Percent escapes decoded ("+" stays "+"); nullopt on a broken escape.
std::optional<std::string> decodePath(std::string_view path);

// Escapes what a path may not hold literally; "/" and the sub-delimiters a
// path allows stay as they are.
std::string escapePath(std::string_view path);

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_URL_TEXT_H_
