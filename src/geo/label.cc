#include "geo/label.h"

#include "base/utf8.h"
#include "json/read.h"

namespace quaylock::geo {
namespace {

// Simple case folding for the scripts place names come in: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic. Other code points fold to themselves.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    if (r == 0x178) return 0xFF;
    bool odd_upper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_upper) return (r % 2 == 1) ? r + 1 : r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    utf8::Rune x = utf8::decode(a, i);
    utf8::Rune y = utf8::decode(b, j);
    if (foldRune(x.value) != foldRune(y.value)) return false;
    i += static_cast<size_t>(x.size);
    j += static_cast<size_t>(y.size);
  }
  return i == a.size() && j == b.size();
}

}  // namespace

Result<ipapiResponse> readIpapiResponse(std::string_view body) {
  Result<boost::json::value> value = json::parseFirst(body);
  if (!value) return std::unexpected(value.error());
  ipapiResponse reply;
  Status read = json::readRecord(*value, "geo.ipapiResponse", [&](json::ObjectReader& r) {
    r.readString("country_code", &reply.CountryCode);
    r.readString("country_name", &reply.CountryName);
    r.readString("region", &reply.Region);
    r.readString("city", &reply.City);
  });
  if (!read) return std::unexpected(read.error());
  return reply;
}

std::string formatLocationLabel(const ipapiResponse& reply) {
  std::string_view city = utf8::trimSpace(reply.City);
  std::string_view region = utf8::trimSpace(reply.Region);
  std::string_view country = utf8::trimSpace(reply.CountryName);
  if (country.empty()) country = utf8::trimSpace(reply.CountryCode);

  std::string label;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!label.empty()) label += ", ";
    label.append(part);
  };
  add(city);
  if (!equalFold(region, city)) add(region);
  add(country);
  return label;
}

}  // namespace quaylock::geo
