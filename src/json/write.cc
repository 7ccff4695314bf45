/*
 * Builds JSON text by appending to a single string. Each key, value and opening bracket first
 * passes through beforeItem, which decides on comma and indentation from two pieces of state: a
 * stack with one flag per open container, and a flag saying that a key was just written. Nesting
 * is not checked, so callers must pair every begin with its end and follow every key with exactly
 * one value.
 */
#include "json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace quaylock::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a plain copy may not carry: controls, '"', '\', the markup
// characters and every non-ASCII byte (checked as UTF-8).
constexpr bool needsCare(unsigned char c) {
  // The parameter is unsigned so that bytes from 0x80 up compare as large values, not as negative
  // ones below 0x20.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

}  // namespace

void appendQuoted(std::string* out, std::string_view text) {
  out->push_back('"');
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needsCare(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      utf8::Rune r = utf8::decode(text, i);
      if (r.valid && r.value != 0x2028 && r.value != 0x2029) {
        // A valid character stays in the pending stretch, so plain_from does not move.
        i += r.size;
        continue;
      }
      out->append(text.substr(plain_from, i - plain_from));
      if (!r.valid) {
        out->append("\\ufffd");
      } else {
        out->append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += r.size;
      plain_from = i;
      continue;
    }
    out->append(text.substr(plain_from, i - plain_from));
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
    ++i;
    plain_from = i;
  }
  out->append(text.substr(plain_from));
  out->push_back('"');
}

void Writer::beforeItem() {
  // The comma and indentation were already written before the key, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is no container and hence no separator; consecutive top-level values
  // would run together.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::kIndented) {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
}

void Writer::open(char bracket) {
  // Must come before the push: it marks the parent as having an item. After the push it would mark
  // the new container, and an empty one would no longer close as [] or {}.
  beforeItem();
  out_.push_back(bracket);
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  // Read before the pop, while the indentation below uses the depth after it, which lines the
  // closing bracket up with its parent's level.
  bool had_items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (style_ == Style::kIndented && had_items) {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
  out_.push_back(bracket);
}

Writer& Writer::beginObject() {
  open('{');
  return *this;
}

Writer& Writer::endObject() {
  close('}');
  return *this;
}

Writer& Writer::beginArray() {
  open('[');
  return *this;
}

Writer& Writer::endArray() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeItem();
  appendQuoted(&out_, name);
  out_.append(style_ == Style::kIndented ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeItem();
  appendQuoted(&out_, text);
  return *this;
}

Writer& Writer::boolean(bool value) {
  beforeItem();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::number(int64_t value) {
  beforeItem();
  out_.append(std::to_string(value));
  return *this;
}

Writer& Writer::number(uint64_t value) {
  beforeItem();
  out_.append(std::to_string(value));
  return *this;
}

Writer& Writer::number(double value) {
  // Returns before beforeItem because null() calls it itself; a second call could add a stray
  // comma.
  if (!std::isfinite(value)) return null();
  beforeItem();
  char buf[64];
  double magnitude = std::fabs(value);
  // Plain decimals for everyday magnitudes, exponent form for the extremes.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto result = std::to_chars(buf, buf + sizeof buf, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  // to_chars writes no terminating zero, so the length comes from the returned pointer.
  std::string_view s(buf, static_cast<std::size_t>(result.ptr - buf));
  if (exponent) {
    // 1e-07 -> 1e-7
    auto e = s.find('e');
    // Keeps everything through the exponent's sign, here 1e-, then drops leading zeros from the
    // digits, leaving at least one. 1e+21 passes unchanged.
    out_.append(s.substr(0, e + 2));
    std::string_view digits = s.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out_.append(digits);
  } else {
    out_.append(s);
  }
  return *this;
}

Writer& Writer::null() {
  beforeItem();
  out_.append("null");
  return *this;
}

// Recurses through the same public methods a caller would use, so separators and indentation need
// no extra handling here.
Writer& Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return null();
    case boost::json::kind::bool_:
      return boolean(v.get_bool());
    case boost::json::kind::int64:
      return number(v.get_int64());
    case boost::json::kind::uint64:
      return number(v.get_uint64());
    case boost::json::kind::double_:
      return number(v.get_double());
    case boost::json::kind::string:
      return string(v.get_string());
    case boost::json::kind::array:
      beginArray();
      for (const auto& element : v.get_array()) value(element);
      return endArray();
    case boost::json::kind::object: {
      // Sorts pointers to the members, which leaves the source object in its own order and copies
      // no values. The comparison is by unsigned byte, so "Z" precedes "a".
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(v.get_object().size());
      for (const auto& member : v.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      beginObject();
      for (const auto* member : members) {
        key(member->key());
        value(member->value());
      }
      return endObject();
    }
  }
  return *this;
}

}  // namespace quaylock::json
