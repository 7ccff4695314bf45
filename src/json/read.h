// JSON reading with the service's conventions, for request bodies and files:
//
//  - only the first JSON value of the text is read; whatever follows it is
//    ignored (leading white space is fine, empty text is an error);
//  - bytes that are not valid UTF-8 inside strings do not fail the read: a
//    string taken through ObjectReader gets U+FFFD for each such byte;
//  - an object is read into a record field by field with ObjectReader: a key
//    matches a field when the two are equal regardless of ASCII letter case
//    (and of the few non-ASCII letters that fold onto ASCII ones, such as
//    the Kelvin sign). When several keys match one field the last one wins,
//    so an exact spelling counts when it comes after other spellings:
//    {"Name":"b","name":"a"} and {"name":"b","Name":"a"} both read "a".
//    Repeats of one exact key keep the last value (at the first key's place);
//  - unknown keys are ignored whatever they hold; a missing key, or null,
//    leaves a field as it was, except that null empties a list;
//  - a value of the wrong type fails the whole read with a message naming
//    the field: json: cannot unmarshal number into field content.remote_addr
//    of type string.
#ifndef QUAYLOCK_JSON_READ_H_
#define QUAYLOCK_JSON_READ_H_

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/texts.h"

namespace quaylock::json {

// Memory for parsing one small document without going to the heap: the
// buffer lives inside the object, so an Arena on the stack keeps a request
// body's values on the stack; larger documents spill over to the heap.
// Values parsed into it must not outlive it.
class Arena {
 public:
  Arena() : resource_(buffer_, sizeof buffer_) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  boost::json::storage_ptr storage() { return boost::json::storage_ptr(&resource_); }

 private:
  alignas(std::max_align_t) unsigned char buffer_[4096];
  boost::json::monotonic_resource resource_;
};

// The first JSON value of `text`. Its memory comes from `storage` (the
// default heap when none is given).
Result<boost::json::value> parseFirst(std::string_view text, boost::json::storage_ptr storage = {});

// The name of a value's kind in messages: "string", "number", "bool",
// "array", "object" or "null".
std::string_view kindName(const boost::json::value& value);

// The text of a JSON string, each invalid UTF-8 byte replaced by U+FFFD.
std::string text(std::string_view json_string);

// Reads the fields of one JSON object. Failures are sticky: the first one is
// kept, later reads do nothing, and status() tells the outcome at the end:
//
//   json::ObjectReader r(object);
//   r.readString("proxy_name", &name);
//   r.readObject("user", [&](json::ObjectReader& user) { user.readString("user", &u); });
//   if (auto s = r.status(); !s) return s;
class ObjectReader {
 public:
  // `path` is this object's dotted field path in messages ("" at the top).
  explicit ObjectReader(const boost::json::object& object, std::string path = {});

  // The value of the last key that matches `name`, or nullptr. A key given
  // as null is found (a null value).
  const boost::json::value* find(std::string_view name) const;

  void readString(std::string_view name, std::string* out);
  void readBool(std::string_view name, bool* out);
  // A whole number (1 and 1.0 alike); a fraction or a number out of range
  // fails as a value of the wrong type.
  void readInt(std::string_view name, int64_t* out);
  // Null elements read as empty texts; null for the whole list empties it.
  void readStringArray(std::string_view name, std::vector<std::string>* out);

  // Calls read(ObjectReader&) with a reader over the object under `name`
  // when it is present and not null; its failure becomes this reader's.
  template <class F>
  void readObject(std::string_view name, F&& read);

  // Records a failure found by the caller; the first failure is kept.
  void setError(std::string message);
  // Records "json: cannot unmarshal <kind> into field <path> of type <type>".
  void typeError(std::string_view name, const boost::json::value& value, std::string_view type);

  bool ok() const { return !error_.has_value(); }
  Status status() const;
  // The dotted path of a field of this object in messages.
  std::string fieldPath(std::string_view name) const;

 private:
  const boost::json::object& object_;
  std::string path_;
  std::optional<std::string> error_;
};

// Reads a whole document into a record: read(ObjectReader&) is called for an
// object, null reads nothing, any other value fails naming `type_name`.
template <class F>
Status readRecord(const boost::json::value& value, std::string_view type_name, F&& read);

// Reads a request body: its first JSON value into a record as readRecord
// does, so null reads as an object with every key missing. Fails for empty
// text, malformed text and any value but an object or null; the endpoints
// answer all of these "Invalid JSON".
template <class F>
Status readBody(std::string_view body, std::string_view type_name, F&& read) {
  Result<boost::json::value> doc = parseFirst(body);
  if (!doc) return std::unexpected(doc.error());
  return readRecord(*doc, type_name, std::forward<F>(read));
}

// ---- implementation of the templates ----

template <class F>
void ObjectReader::readObject(std::string_view name, F&& read) {
  if (!ok()) return;
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return typeError(name, *v, type::kObject);
  ObjectReader child(v->get_object(), fieldPath(name));
  std::forward<F>(read)(child);
  if (!child.ok()) error_ = std::move(child.error_);
}

std::string unmarshalValueError(const boost::json::value& value, std::string_view type_name);

template <class F>
Status readRecord(const boost::json::value& value, std::string_view type_name, F&& read) {
  if (value.is_null()) return {};
  if (!value.is_object()) return fail(unmarshalValueError(value, type_name));
  ObjectReader reader(value.get_object());
  std::forward<F>(read)(reader);
  return reader.status();
}

}  // namespace quaylock::json

#endif  // QUAYLOCK_JSON_READ_H_
