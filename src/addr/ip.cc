/*
 * Turns address and network text into 16-byte values and back. parseCore picks the family and
 * hands the text to parseV4 or parseV6; parseIP, parseAddr and parseNetwork all go through it, so
 * they agree on what an address is. A Failure carries the cause down from the parsers, but only
 * parseAddr turns it into a message. On the way out, canonicalText folds IPv4-mapped addresses
 * into dotted decimal, while addrText keeps the written family.
 */
#include "addr/ip.h"

#include <cstring>

#include "base/quote.h"

namespace quaylock::addr {
namespace {

// Why a text is not an address; `at` is the rest of the text where parsing
// stopped (may be empty). Kept allocation-free for the matching path.
struct Failure {
  // Points at a string literal, and `at` into the parsed text, so a Failure must not outlive that
  // text.
  const char* cause = "";
  std::string_view at;
};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool parseV4(std::string_view s, uint8_t out[4], Failure* f) {
  int val = 0;
  int digits = 0;
  int pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone 0 is a valid field; any digit after it is a leading zero, so "0" passes and "01"
      // fails.
      if (digits == 1 && val == 0) {
        *f = {"IPv4 field has octet with leading zero", {}};
        return false;
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Checked at each digit, so `val` never exceeds 2559 and a long run of digits cannot
      // overflow it.
      if (val > 255) {
        *f = {"IPv4 field has value >255", {}};
        return false;
      }
    } else if (c == '.') {
      // The test for i == 0 must come first, as it keeps s[i - 1] in range.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        *f = {"IPv4 field must have at least one digit", s.substr(i)};
        return false;
      }
      // Three fields are stored already, so this is a fourth dot; without the check the last field
      // would be written past out[3].
      if (pos == 3) {
        *f = {"IPv4 address too long", {}};
        return false;
      }
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      *f = {"unexpected character", s.substr(i)};
      return false;
    }
  }
  if (pos < 3) {
    *f = {"IPv4 address too short", {}};
    return false;
  }
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text without zone.
bool parseV6(std::string_view s, std::array<uint8_t, 16>* out, Failure* f) {
  // Filled from the left as groups are read; `i` counts the bytes written so far, and the gap for
  // "::" is opened only at the end.
  std::array<uint8_t, 16>& ip = *out;
  ip.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      // Stops at the fifth hex digit, so `acc` stays within 16 bits.
      if (off > 3) {
        *f = {"each group must have 4 or less digits", s};
        return false;
      }
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) {
      *f = {"each colon-separated field must have at least one digit", s};
      return false;
    }
    // The digits just read belong to a decimal field, so `acc` is dropped and parseV4 reads again
    // from the start of the group, taking all the remaining text.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        *f = {"embedded IPv4 address must replace the final 2 fields of the address", s};
        return false;
      }
      if (i + 4 > 16) {
        *f = {"too many hex fields to fit an embedded IPv4 at the end of the address", s};
        return false;
      }
      uint8_t v4[4];
      if (!parseV4(s, v4, f)) return false;
      std::memcpy(&ip[i], v4, 4);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') {
      *f = {"unexpected character, want colon", s};
      return false;
    }
    if (s.size() == 1) {
      *f = {"colon must be followed by more characters", s};
      return false;
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        *f = {"multiple :: in address", s};
        return false;
      }
      ellipsis = i;
      s.remove_prefix(1);
      // A trailing "::" is complete here; another round would fail for want of a digit.
      if (s.empty()) break;
    }
  }
  if (!s.empty()) {
    *f = {"trailing garbage after address", s};
    return false;
  }
  if (i < 16) {
    if (ellipsis < 0) {
      *f = {"address string too short", {}};
      return false;
    }
    int n = 16 - i;
    // Moves the bytes after "::" to the end, last byte first because the ranges may overlap, then
    // zeroes the gap. For "1::2", i is 4, ellipsis 2 and n 12: bytes 2 and 3 move to 14 and 15,
    // and bytes 2 to 13 become zero.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    *f = {"the :: must expand to at least one field of zeros", {}};
    return false;
  }
  return true;
}

bool parseCore(std::string_view s, bool allow_zone, ParsedAddr* out, Failure* f) {
  for (char c : s) {
    if (c == '.') {
      uint8_t v4[4];
      if (!parseV4(s, v4, f)) return false;
      std::memcpy(out->ip.bytes.data(), kMappedPrefix, 12);
      std::memcpy(out->ip.bytes.data() + 12, v4, 4);
      out->written_v4 = true;
      out->zone = {};
      return true;
    }
    if (c == ':') {
      std::string_view zone;
      size_t pct = s.find('%');
      if (pct != std::string_view::npos) {
        zone = s.substr(pct + 1);
        // Each path from here returns, so the loop over the longer text never resumes.
        s = s.substr(0, pct);
        if (zone.empty()) {
          *f = {"zone must be a non-empty string", {}};
          return false;
        }
        if (!allow_zone) {
          *f = {"zone not allowed", {}};
          return false;
        }
      }
      if (!parseV6(s, &out->ip.bytes, f)) return false;
      out->written_v4 = false;
      out->zone = zone;
      return true;
    }
    if (c == '%') {
      *f = {"missing IPv6 address", {}};
      return false;
    }
  }
  *f = {"unable to parse IP", {}};
  return false;
}

// Writes a.b.c.d from the last four bytes; returns the length.
size_t formatV4(const uint8_t* b, char* out) {
  char* p = out;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) *p++ = '.';
    unsigned v = b[k];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return static_cast<size_t>(p - out);
}

// RFC 5952 text of 16 bytes; returns the length (at most 39).
size_t formatV6(const std::array<uint8_t, 16>& b, char* out) {
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  // Longest run of two or more zero groups; the leftmost wins a tie.
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    // Strictly greater, so an equal run further right does not replace the first.
    if (k - start > best_len) {
      best = start;
      best_len = k - start;
    }
  }
  // A single zero group is written as "0". `best_len` is then at most 1, so best + best_len is at
  // most 0 and the colon test below is unaffected.
  if (best_len < 2) best = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      *p++ = ':';
      *p++ = ':';
      k += best_len - 1;
      continue;
    }
    // The group right after the run takes no colon, since "::" already ends in one. For 1, six
    // zero groups and 2, the output is "1", "::", "2".
    if (k > 0 && k != best + best_len) *p++ = ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[k] >> shift) & 0xF;
      // The last digit is written even when zero, so that a zero group gives "0" and not nothing.
      if (d != 0 || started || shift == 0) {
        *p++ = kHex[d];
        started = true;
      }
    }
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

bool IP::is4in6() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

std::optional<IP> parseIP(std::string_view text) {
  ParsedAddr a;
  Failure f;
  if (!parseCore(text, /*allow_zone=*/false, &a, &f)) return std::nullopt;
  return a.ip;
}

std::string canonicalText(const IP& ip) {
  char buf[48];
  size_t n = ip.is4in6() ? formatV4(ip.bytes.data() + 12, buf) : formatV6(ip.bytes, buf);
  return std::string(buf, n);
}

Result<ParsedAddr> parseAddr(std::string_view text) {
  ParsedAddr a;
  Failure f;
  if (parseCore(text, /*allow_zone=*/true, &a, &f)) return a;
  std::string msg = "ParseAddr(" + quote(text) + "): " + f.cause;
  if (!f.at.empty()) msg += " (at " + quote(f.at) + ")";
  return fail(std::move(msg));
}

std::string addrText(const ParsedAddr& addr) {
  char buf[64];
  size_t n = 0;
  if (addr.written_v4) {
    n = formatV4(addr.ip.bytes.data() + 12, buf);
  } else if (addr.ip.is4in6()) {
    // formatV6 would write the last four bytes as two hex groups, so the mapped form is put
    // together here.
    std::memcpy(buf, "::ffff:", 7);
    n = 7 + formatV4(addr.ip.bytes.data() + 12, buf + 7);
  } else {
    n = formatV6(addr.ip.bytes, buf);
  }
  std::string out(buf, n);
  if (!addr.zone.empty()) {
    out.push_back('%');
    out.append(addr.zone);
  }
  return out;
}

std::optional<Network> parseNetwork(std::string_view text) {
  // Splits at the first slash; a second one lands in `digits` and fails the digit test.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return std::nullopt;  // too long for any family; stops overflow
  }
  ParsedAddr a;
  Failure f;
  if (!parseCore(text.substr(0, slash), /*allow_zone=*/false, &a, &f)) return std::nullopt;
  if (bits > (a.written_v4 ? 32 : 128)) return std::nullopt;
  return Network{a.ip, bits, a.written_v4};
}

}  // namespace quaylock::addr
