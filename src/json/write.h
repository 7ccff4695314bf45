// The two JSON writers: the compact form of replies to clients and the
// indented form of the files. Both escape strings the same way: '"' and '\'
// with a backslash, \n \r \t, other controls as \u00XX, "<" ">" "&" as
// \u003c \u003e \u0026 (so a reply is never taken for markup), U+2028 and
// U+2029 as \u2028 and \u2029, and each byte that is not valid UTF-8 as
// \ufffd.
//
// The writer puts keys in the order it is given them. Records are written
// field by field in their declared order; maps must be written in ascending
// byte order of the key, which iterating a std::map<std::string, ...> gives
// (writeSortedObject below).
#ifndef QUAYLOCK_JSON_WRITE_H_
#define QUAYLOCK_JSON_WRITE_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaylock::json {

// Appends `text` as a JSON string (quotes included) with the escaping above.
void appendQuoted(std::string* out, std::string_view text);

class Writer {
 public:
  enum class Style {
    kCompact,   // {"a":1,"b":[]}
    kIndented,  // two spaces a level, each key and element on its own line,
                // ": " after keys, [] and {} when empty, no final newline
  };

  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& number(int64_t value);
  Writer& number(uint64_t value);
  Writer& number(int value) { return number(static_cast<int64_t>(value)); }
  // Shortest form that reads back the same; NaN and infinities, which JSON
  // cannot hold, are written as null.
  Writer& number(double value);
  Writer& null();
  // Writes a parsed value, the keys of each object in ascending byte order.
  Writer& value(const boost::json::value& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Separator and indentation before a value or key in the current container.
  void beforeItem();
  void open(char bracket);
  void close(char bracket);

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container: something written yet
  bool after_key_ = false;
};

// Writes a map whose iteration order is ascending byte order of the key
// (std::map<std::string, ...>), each value through write(Writer&, value).
template <class Map, class F>
void writeSortedObject(Writer& w, const Map& map, F&& write) {
  w.beginObject();
  for (const auto& [k, v] : map) {
    w.key(k);
    write(w, v);
  }
  w.endObject();
}

}  // namespace quaylock::json

#endif  // QUAYLOCK_JSON_WRITE_H_
