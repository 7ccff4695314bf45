#include "http/url_text.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/percent.h"

namespace quaylock::http {
namespace {

namespace urls = boost::urls;

const urls::encoding_opts kFormOpts{/*space_as_plus=*/true};

// Text that reads the same decoded: most keys and values.
bool decodesToItself(std::string_view text) {
  for (char c : text) {
    if (c == '%' || c == '+') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> findQueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // ";" used to separate pairs too; such pairs are ambiguous, so they count
    // as absent rather than being split one way or the other.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (decodesToItself(key) && decodesToItself(value)) {
      if (key == name) return std::string(value);
      continue;
    }
    auto encoded_key = urls::make_pct_string_view(key);
    if (!encoded_key) continue;
    auto encoded_value = urls::make_pct_string_view(value);
    if (!encoded_value) continue;
    if (urls::decode_view(*encoded_key, kFormOpts) != name) continue;
    return encoded_value->decode(kFormOpts);
  }
  return std::nullopt;
}

std::optional<std::string> decodePath(std::string_view path) {
  auto encoded = urls::make_pct_string_view(path);
  if (!encoded) return std::nullopt;
  return encoded->decode();
}

std::string escapePath(std::string_view path) {
  return percentEncode(path, [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // Unreserved, and the sub-delimiters a path may hold as they are.
    return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace quaylock::http
